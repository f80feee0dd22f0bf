# The LV2 bundle built from the same shared code as the VST3.
#
# JUCE writes the bundle's Turtle files after linking by running a program named juce_lv2_helper on
# the built library: it loads the library and asks it to describe itself, which constructs the
# processor (opening voice bus A) and its window (reading settings from HOME). Defining a target of
# that name before juce_add_plugin makes JUCE use ours instead: it runs JUCE's description step in
# a sandbox that touches no real bus and no real settings, then makes the minimal LV2 hosts'
# requirements optional (devtools/lv2/TurtleHelper.cpp).
function(tonquill_add_lv2_turtle_helper)
    add_executable(juce_lv2_helper "${PROJECT_SOURCE_DIR}/devtools/lv2/TurtleHelper.cpp")
    add_executable(juce::juce_lv2_helper ALIAS juce_lv2_helper)
    target_link_libraries(juce_lv2_helper PRIVATE ${CMAKE_DL_LIBS} tonquill_warnings)
    target_include_directories(juce_lv2_helper SYSTEM PRIVATE
        "${JUCE_MODULES_DIR}/juce_audio_processors/format_types/LV2_SDK/lv2")
    # Its shm_open and shm_unlink take the place of the C library's inside the loaded plug-in.
    set_target_properties(juce_lv2_helper PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# The LV2 library exports only the plug-in's and the window's descriptors. JUCE's own lv2_descriptor
# is renamed here and wrapped by plugin/Lv2Entry.cpp (added in plugin/CMakeLists.txt), which stands in
# for host features that JUCE insists on but minimal hosts do not offer. JUCE 7.0.5's client reads its
# URI macro before including the header that defines it from LV2URI, and would fall back to the
# product name ("Tonquill FX", which is no URI): the client gets the URI directly.
function(tonquill_configure_lv2 target)
    set(lv2_target ${target}_LV2)
    get_target_property(uri ${target} JUCE_LV2URI)
    target_include_directories(${lv2_target} SYSTEM PRIVATE
        "${JUCE_MODULES_DIR}/juce_audio_processors/format_types/LV2_SDK/lv2")
    target_link_libraries(${lv2_target} PRIVATE tonquill_warnings)
    set_source_files_properties("${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_LV2.cpp"
        TARGET_DIRECTORY ${lv2_target}
        PROPERTIES COMPILE_DEFINITIONS "lv2_descriptor=tonquill_juce_lv2_descriptor;JucePlugin_LV2URI=\"${uri}\"")
    tonquill_bundle_exports(${lv2_target} lv2-exports.map)
endfunction()
