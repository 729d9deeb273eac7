# Helpers that give every target of the project the same compile settings.

# Warnings are errors for the project's own code.
function(tavrin_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # The project's warnings are g++'s; these are clang's alone: RapidJSON's
        # comparison operators under C++20, fields that later work will use,
        # std::destroy_at of a class with virtual methods made by make_shared,
        # captures that clang finds unneeded (g++ may need them) and aggregate
        # initialisers without inner braces.
        target_compile_options(${target} PRIVATE -Wno-ambiguous-reversed-operator -Wno-unused-private-field
            -Wno-delete-non-abstract-non-virtual-dtor -Wno-unused-lambda-capture -Wno-missing-braces)
        if(TAVRIN_THREAD_SAFETY)
            target_compile_options(${target} PRIVATE -Wthread-safety)
        endif()
    endif()
endfunction()

# tavrin_library(name SOURCES ... [PUBLIC ...] [PRIVATE ...]): one static
# library. PUBLIC names what its headers include, so that whoever includes them
# gets it as well; PRIVATE what only its own sources use. Headers are found from
# the source root ("core/Logger.h") through each target's own include path, so
# no library hands the root on. scripts/check-layering.py holds every include
# to these lists.
function(tavrin_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tavrin_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}; "
            "name dependencies under PUBLIC (its headers include them) or PRIVATE (only its sources do)")
    endif()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    tavrin_warnings(${name})
endfunction()

# tavrin_test(name SOURCES ... DEPENDS ... [LABELS ...]): one test executable;
# every test case runs in a process of its own, so singletons start fresh.
function(tavrin_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    if(TAVRIN_SANITIZE MATCHES "thread")
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/TsanSuppressions.cpp)
        # The sanitizer's runtime is a shared library: it finds the list only
        # in the executable's dynamic symbols.
        target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=__tsan_default_suppressions)
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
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
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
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

# The targets defined in a folder and every folder below it.
function(tavrin_collect_targets dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        tavrin_collect_targets(${subdir} more)
        list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

# tavrin_write_layering_manifest(file): what scripts/check-layering.py checks
# the includes against, one line per target of the project: name, type, its
# sources (relative to the source root), the project targets it links
# publicly, and every project target it links directly. Tab-separated; the
# lists are separated by ';'.
function(tavrin_write_layering_manifest file)
    tavrin_collect_targets(${PROJECT_SOURCE_DIR} targets)
    set(manifest "")
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "UTILITY")
            continue()
        endif()
        get_target_property(dir ${target} SOURCE_DIR)
        get_target_property(sources ${target} SOURCES)
        set(files)
        foreach(source IN LISTS sources)
            if(source MATCHES "\\$<" OR source MATCHES "-NOTFOUND$")
                continue()
            endif()
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE absolute)
            cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${absolute} NORMALIZE in_source)
            cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${absolute} NORMALIZE in_build)
            if(in_source AND NOT in_build)
                file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${absolute})
                list(APPEND files ${relative})
            endif()
        endforeach()
        if(type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(direct ${target} INTERFACE_LINK_LIBRARIES)
            set(interface ${direct})
        else()
            get_target_property(direct ${target} LINK_LIBRARIES)
            get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
        endif()
        set(all)
        set(public)
        foreach(dependency IN LISTS direct)
            if(dependency IN_LIST targets)
                list(APPEND all ${dependency})
            endif()
        endforeach()
        foreach(dependency IN LISTS interface)
            # A static library's private links show up as $<LINK_ONLY:...>.
            if(dependency IN_LIST targets)
                list(APPEND public ${dependency})
            endif()
        endforeach()
        string(APPEND manifest "${target}\t${type}\t${files}\t${public}\t${all}\n")
    endforeach()
    file(WRITE ${file} "${manifest}")
endfunction()
