# A private PulseAudio server with null sinks for the device and output tests.
add_library(tavrin_test_pulse STATIC ${CMAKE_CURRENT_LIST_DIR}/PulseFixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PulseRecorder.cpp)
target_include_directories(tavrin_test_pulse PUBLIC ${PROJECT_SOURCE_DIR})
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(tavrin_test_pulse PUBLIC PkgConfig::PULSE_SIMPLE Threads::Threads)
tavrin_warnings(tavrin_test_pulse)
