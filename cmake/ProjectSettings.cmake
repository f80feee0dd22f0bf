# Language level, warnings, compiler cache and the optional sanitizer build.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

option(TONQUILL_BUILD_TESTS "Build the test programs" ON)
option(TONQUILL_BUILD_BENCHMARKS "Build the benchmark programs (scripts/bench.sh turns this on)" OFF)
set(TONQUILL_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (with undefined) or 'thread'")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    # juce_core embeds __DATE__/__TIME__; without time_macros sloppiness nothing would ever hit.
    set(launcher "${CMAKE_COMMAND}" -E env CCACHE_SLOPPINESS=time_macros
                 "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" "${CCACHE_PROGRAM}")
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# On: scripts/run.sh and scripts/test.sh configure build/ alike, so the tests build on what run.sh built.
option(TONQUILL_WERROR "Treat the project's own warnings as errors" ON)

if(TONQUILL_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # Every program and both bundles share the runtime as a library (GCC's default), found through
        # the run path: a sanitized bundle then brings its runtime along into any host.
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                        OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
        get_filename_component(asan_runtime_dir "${asan_runtime}" DIRECTORY)
        add_link_options(-shared-libsan "LINKER:-rpath,${asan_runtime_dir}")
    endif()
elseif(TONQUILL_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT TONQUILL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TONQUILL_SANITIZE must be empty, 'address' or 'thread'")
endif()
