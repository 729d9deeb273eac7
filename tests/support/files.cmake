# tavrin_test_files: temporary folders for the tests, each removed with its content.
add_library(tavrin_test_files STATIC ${CMAKE_CURRENT_LIST_DIR}/TempDir.cpp)
target_include_directories(tavrin_test_files PUBLIC ${PROJECT_SOURCE_DIR})
tavrin_warnings(tavrin_test_files)
