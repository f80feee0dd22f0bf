# Configuration shared by every JUCE target of the project.

# One warnings setting for all of the project's own code, JUCE-free parts included: JUCE's
# recommended set. JUCE's own sources and headers are kept quiet instead (tonquill_quiet_juce).
add_library(tonquill_warnings INTERFACE)
target_link_libraries(tonquill_warnings INTERFACE juce::juce_recommended_warning_flags)
if(TONQUILL_WERROR)
    target_compile_options(tonquill_warnings INTERFACE -Werror)
endif()

# Debian's JUCE ships without FLAC/Ogg sources and without VST2 headers; the plug-in needs neither.
set(TONQUILL_JUCE_DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_MODAL_LOOPS_PERMITTED=0)

# Keeps JUCE's own warnings out of the build's output: JUCE's headers count as system headers for
# `target` and whatever links it, and JUCE's module sources compiled by targets of `target`'s folder
# compile without warnings. The project's own code keeps every warning.
function(tonquill_quiet_juce target)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} SYSTEM INTERFACE "${JUCE_MODULES_DIR}")
    else()
        target_include_directories(${target} SYSTEM PUBLIC "${JUCE_MODULES_DIR}")
    endif()
    file(GLOB juce_module_sources "${JUCE_MODULES_DIR}/*/*.cpp")
    get_target_property(folder ${target} SOURCE_DIR)
    set(quiet -w)
    if(TONQUILL_SANITIZE STREQUAL "address")
        # JUCE's LV2 hosting and the LV2 libraries it bundles (serd, sord, lilv) call C functions
        # through pointers of another function type; UBSan's function check would stop in that code,
        # which is not ours. Every other check stays on for JUCE too.
        list(APPEND quiet -fno-sanitize=function)
    endif()
    set_source_files_properties(${juce_module_sources} DIRECTORY "${folder}" PROPERTIES COMPILE_OPTIONS "${quiet}")
endfunction()

# Makes a bundle's library export only the entry points that cmake/<map> names. In a sanitized build
# the library also gets what it needs to run in a host: with AddressSanitizer, whose runtime it names
# among its dependencies (cmake/ProjectSettings.cmake), the runtime's leave to start late, inside a
# host built without it (plugin/SanitizedBundle.cpp, added in plugin/CMakeLists.txt, exported here);
# with ThreadSanitizer, whose runtime only a program can carry, leave to take the runtime's symbols
# from the program that loads it.
function(tonquill_bundle_exports target map)
    set(map "${PROJECT_SOURCE_DIR}/cmake/${map}")
    set(exports "${map}")
    if(TONQUILL_SANITIZE STREQUAL "address")
        # A copy that also exports the runtime's question, written again whenever the map changes.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${map}")
        file(READ "${map}" entries)
        string(REPLACE "global:" "global:\n        __asan_default_options;" entries "${entries}")
        set(exports "${PROJECT_BINARY_DIR}/${target}-exports.map")
        file(WRITE "${exports}" "${entries}")
    elseif(TONQUILL_SANITIZE)
        target_link_options(${target} PRIVATE "LINKER:-z,undefs")
    endif()
    target_link_options(${target} PRIVATE "LINKER:--version-script=${exports}")
    set_target_properties(${target} PROPERTIES LINK_DEPENDS "${exports}")
endfunction()

# Gives the plug-in's shared code its modules and settings, and makes the .so export nothing but the
# VST3 entry points.
function(tonquill_configure_plugin target)
    target_compile_definitions(${target} PUBLIC ${TONQUILL_JUCE_DEFINITIONS})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target}
        PRIVATE
            juce::juce_audio_utils
            juce::juce_gui_extra
            tonquill_warnings
        PUBLIC
            tonquill_voicebus
            juce::juce_recommended_config_flags)
    tonquill_quiet_juce(${target})

    tonquill_bundle_exports(${target}_VST3 vst3-exports.map)

    # tonquill_plugin_code: the plug-in's code as tests, benchmarks and fuzzers link it. Linking the
    # shared-code library alone would not do: its JUCE modules are private (linking them publicly
    # would compile JUCE into every program again), so this also hands on JUCE's include folders and
    # exactly the shared code's macros, without which the programs would not link.
    add_library(tonquill_plugin_code INTERFACE)
    target_link_libraries(tonquill_plugin_code INTERFACE ${target} tonquill_warnings)
    target_include_directories(tonquill_plugin_code INTERFACE
        "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
    target_compile_definitions(tonquill_plugin_code INTERFACE
        "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
    tonquill_quiet_juce(tonquill_plugin_code)
endfunction()

# A static library holding its own build of some JUCE modules, for programs that must not share the
# plug-in's (the VST3 host needs JUCE_PLUGINHOST_VST3, which the plug-in itself has no use for).
# Consumers include the module headers directly and get the same macros as the library.
function(tonquill_add_juce_library target)
    cmake_parse_arguments(ARG "" "" "SOURCES;MODULES;DEFINITIONS" ${ARGN})
    add_library(${target} STATIC ${ARG_SOURCES})
    set(modules "")
    set(available "")
    foreach(module IN LISTS ARG_MODULES)
        list(APPEND modules juce::${module})
        list(APPEND available JUCE_MODULE_AVAILABLE_${module}=1)
    endforeach()
    target_link_libraries(${target}
        PRIVATE ${modules} juce::pkgconfig_JUCE_IMG_LINUX_DEPS # Debian's JUCE uses the system image codecs
        PUBLIC juce::juce_recommended_config_flags tonquill_warnings)
    target_compile_definitions(${target} PUBLIC
        ${TONQUILL_JUCE_DEFINITIONS} ${ARG_DEFINITIONS} ${available}
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 JUCE_STANDALONE_APPLICATION=1)
    target_include_directories(${target} PUBLIC
        "$<TARGET_PROPERTY:juce::juce_core,INTERFACE_INCLUDE_DIRECTORIES>" "${PROJECT_SOURCE_DIR}")
    tonquill_quiet_juce(${target})
endfunction()
