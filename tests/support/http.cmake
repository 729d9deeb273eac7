# tavrin_test_http: the loopback HTTP/HTTPS server that the network, cache,
# play-queue, transcode and fetch suites script per test.
add_library(tavrin_test_http STATIC ${CMAKE_CURRENT_SOURCE_DIR}/LoopbackHttpServer.cpp)
target_include_directories(tavrin_test_http PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavrin_test_http PUBLIC tavrin_core tavrin_test_files PkgConfig::OPENSSL Threads::Threads)
tavrin_warnings(tavrin_test_http)
