# tonquill_add_test(name SOURCES ... [LIBRARIES ...] [PLAIN | HOST] [DISPLAY] [SLOW] [BUS_TOOL])
#   PLAIN:    no JUCE, only the voice bus (these also build in the thread-sanitizer configuration)
#   HOST:     loads the built bundles through JUCE's VST3 and LV2 hosting, in a private /dev/shm
#   DISPLAY:  runs under xvfb-run
#   SLOW:     takes seconds rather than a blink (other processes, load); left out of the quick subset
#   BUS_TOOL: runs the built tonquill-bus through tests/support/BusToolHarness.h, which finds it at
#             TONQUILL_BUS_TOOL; the program is built before the test
#   (none of PLAIN and HOST): JUCE and the LIBRARIES, the code under test (tonquill_plugin_code where
#             a test makes a processor, whose window plugin-entry/ joins to it)
# Programs that use JUCE start through tests/support/TestMain.cpp, which isolates them from the user's
# buses, temporary files and settings. Every test is labelled with the folders it lives in below
# tests/ ("tools" and "jack" for tests/tools/jack) and, unless SLOW, "quick": `ctest -L quick` runs in
# seconds. The timeout stops a hang long before CI's limit while leaving a sanitizer build on a busy
# machine ample room (the slowest test takes about 5 s in a plain Release build).
function(tonquill_add_test name)
    cmake_parse_arguments(ARG "PLAIN;HOST;DISPLAY;SLOW;BUS_TOOL" "" "SOURCES;LIBRARIES" ${ARGN})
    set(support "${PROJECT_SOURCE_DIR}/tests/support")
    add_executable(${name} ${ARG_SOURCES})
    if(ARG_PLAIN)
        target_sources(${name} PRIVATE "${support}/PlainTestMain.cpp")
        target_link_libraries(${name} PRIVATE tonquill_test_support Threads::Threads ${ARG_LIBRARIES})
    elseif(ARG_HOST)
        target_sources(${name} PRIVATE "${support}/HostTestMain.cpp")
        target_link_libraries(${name} PRIVATE tonquill_test_support tonquill_plugin_host ${ARG_LIBRARIES})
        add_dependencies(${name} TonquillFX_VST3 TonquillFX_LV2)
    else()
        target_sources(${name} PRIVATE "${support}/TestMain.cpp")
        target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} tonquill_test_support tonquill_juce)
    endif()
    if(ARG_BUS_TOOL)
        target_link_libraries(${name} PRIVATE tonquill_bus_harness)
    endif()
    target_compile_definitions(${name} PRIVATE
        "TONQUILL_BUILD_DIR=\"${PROJECT_BINARY_DIR}\""
        "TONQUILL_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\""
        "TONQUILL_VERSION=\"${PROJECT_VERSION}\"")
    if(ARG_DISPLAY)
        add_test(NAME ${name} COMMAND xvfb-run -a $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    set(timeout 900)
    tonquill_test_labels(labels)
    if(NOT ARG_SLOW)
        list(APPEND labels quick)
        set(timeout 300)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endfunction()

# The folders below tests/ that the current one lies in, as labels: "tools;jack" in tests/tools/jack.
function(tonquill_test_labels out)
    file(RELATIVE_PATH folders "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REPLACE "/" ";" folders "${folders}")
    set(${out} ${folders} PARENT_SCOPE)
endfunction()
