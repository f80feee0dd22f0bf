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

# Gives JUCE's shared-code library of the plug-in (which holds JUCE's modules and none of our code)
# its modules and settings, and makes the .so export nothing but the VST3 entry points.
#
# tonquill_juce: JUCE as the shared code builds it, for the plug-in's own libraries and for the tests,
# benchmarks and fuzzers: the compiled modules, JUCE's include folders (JuceHeader.h among them) and
# the shared code's macros, without which the programs would not link. Linking the shared-code
# library alone would not do: its JUCE modules are private (linking them publicly would compile JUCE
# into every program again). Left out are the macros JUCE gives the shared code alone (JUCE_SHARED_CODE
# and every format's JucePlugin_Build_): the bundles link the plug-in's libraries, and their wrappers
# must keep their own. No header outside JUCE's wrappers reads them.
function(tonquill_configure_plugin target)
    target_compile_definitions(${target} PUBLIC ${TONQUILL_JUCE_DEFINITIONS})
    target_link_libraries(${target}
        PRIVATE
            juce::juce_audio_utils
            juce::juce_gui_extra
        PUBLIC
            juce::juce_recommended_config_flags)
    tonquill_quiet_juce(${target})

    tonquill_bundle_exports(${target}_VST3 vst3-exports.map)

    add_library(tonquill_juce INTERFACE)
    target_link_libraries(tonquill_juce INTERFACE ${target})
    target_include_directories(tonquill_juce INTERFACE "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
    target_compile_definitions(tonquill_juce INTERFACE
        "$<FILTER:$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>,EXCLUDE,^(JUCE_SHARED_CODE|JucePlugin_Build_)>")
    tonquill_quiet_juce(tonquill_juce)
endfunction()

# tonquill_add_plugin_library(name [OBJECT] SOURCES ... [USES ...]): a library of the plug-in's own
# code (one folder), built against JUCE as the shared code is and with its hidden symbols. It links
# the libraries named in USES and no other of ours, so that a folder's code cannot call into a folder
# it may not use (docs/architecture.md); tests/layering checks the includes. OBJECT makes an object
# library, whose code every program that links it directly gets whole.
function(tonquill_add_plugin_library name)
    cmake_parse_arguments(ARG "OBJECT" "" "SOURCES;USES" ${ARGN})
    set(type STATIC)
    if(ARG_OBJECT)
        set(type OBJECT)
    endif()
    add_library(${name} ${type} ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_USES} tonquill_juce PRIVATE tonquill_warnings)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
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
