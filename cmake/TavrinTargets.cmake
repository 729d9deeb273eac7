# Helpers that give every target of the project the same compile settings.

# Warnings are errors for the project's own code.
function(tavrin_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# tavrin_library(name SOURCES ... DEPENDS ...): one subsystem's static library.
# Include paths are relative to the source root ("core/Logger.h").
function(tavrin_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
    tavrin_warnings(${name})
endfunction()

# tavrin_test(name SOURCES ... DEPENDS ... [LABELS ...]): one test executable;
# every test case runs in a process of its own, so singletons start fresh.
function(tavrin_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} PkgConfig::GTEST_MAIN PkgConfig::GTEST Threads::Threads)
    tavrin_warnings(${name})
    set(props TIMEOUT 240)
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# tavrin_benchmark(name SOURCES ... DEPENDS ...): one Google Benchmark executable.
function(tavrin_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} PkgConfig::BENCHMARK Threads::Threads)
    tavrin_warnings(${name})
endfunction()

# tavrin_check_folders_built(folder... [EXCEPT folder...]): fails when a folder
# beside the calling CMakeLists.txt holds a CMakeLists.txt of its own but is not
# among the folders named (the caller adds those): a suite or benchmark folder
# that nobody adds is an error here, not something that never gets built.
# EXCEPT names folders that are built from elsewhere, or are projects of their own.
function(tavrin_check_folders_built)
    cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
    file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(file IN LISTS present)
        get_filename_component(dir ${file} DIRECTORY)
        if(NOT dir IN_LIST ARG_UNPARSED_ARGUMENTS AND NOT dir IN_LIST ARG_EXCEPT)
            message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir} has a CMakeLists.txt that nothing builds: "
                "add the folder to the list in ${CMAKE_CURRENT_LIST_FILE}")
        endif()
    endforeach()
endfunction()
