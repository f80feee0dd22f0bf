# install_plugin copies the built bundles into ~/.vst3 and ~/.lv2 (replacing an older copy whole, so no
# stale file survives), the bus tool into ~/.local/bin and its manual page into ~/.local/share/man,
# where `man` looks when ~/.local/bin is on PATH; uninstall_plugin removes them all again. The manual
# page is the one cmake/Packaging.cmake fills in with the version.

set(TONQUILL_VST3_DIR "$ENV{HOME}/.vst3" CACHE PATH "Where install_plugin puts the bundle")
set(TONQUILL_LV2_DIR "$ENV{HOME}/.lv2" CACHE PATH "Where install_plugin puts the LV2 bundle")
set(TONQUILL_BIN_DIR "$ENV{HOME}/.local/bin" CACHE PATH "Where install_plugin puts tonquill-bus")
set(TONQUILL_MAN_DIR "$ENV{HOME}/.local/share/man/man1" CACHE PATH "Where install_plugin puts its manual page")
set(bundle_name "Tonquill FX.vst3")
set(lv2_bundle_name "Tonquill FX.lv2")

add_custom_target(install_plugin
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${TONQUILL_VST3_DIR}/${bundle_name}" "${TONQUILL_LV2_DIR}/${lv2_bundle_name}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${TONQUILL_VST3_DIR}" "${TONQUILL_LV2_DIR}" "${TONQUILL_BIN_DIR}"
            "${TONQUILL_MAN_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory
            "$<TARGET_GENEX_EVAL:TonquillFX_VST3,$<TARGET_PROPERTY:TonquillFX_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>"
            "${TONQUILL_VST3_DIR}/${bundle_name}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory
            "$<TARGET_GENEX_EVAL:TonquillFX_LV2,$<TARGET_PROPERTY:TonquillFX_LV2,JUCE_PLUGIN_ARTEFACT_FILE>>"
            "${TONQUILL_LV2_DIR}/${lv2_bundle_name}"
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:tonquill-bus>" "${TONQUILL_BIN_DIR}/tonquill-bus"
    COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_BINARY_DIR}/package-docs/tonquill-bus.1" "${TONQUILL_MAN_DIR}/tonquill-bus.1"
    COMMAND "${CMAKE_COMMAND}" -E echo
            "Installed ${TONQUILL_VST3_DIR}/${bundle_name}, ${TONQUILL_LV2_DIR}/${lv2_bundle_name} and ${TONQUILL_BIN_DIR}/tonquill-bus"
    COMMAND "${CMAKE_COMMAND}" -E echo "Manual page: ${TONQUILL_MAN_DIR}/tonquill-bus.1 (man tonquill-bus)"
    DEPENDS TonquillFX_VST3 TonquillFX_LV2 tonquill-bus
    VERBATIM)

add_custom_target(uninstall_plugin
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${TONQUILL_VST3_DIR}/${bundle_name}" "${TONQUILL_LV2_DIR}/${lv2_bundle_name}"
            "${TONQUILL_BIN_DIR}/tonquill-bus" "${TONQUILL_MAN_DIR}/tonquill-bus.1"
    COMMAND "${CMAKE_COMMAND}" -E echo
            "Removed ${TONQUILL_VST3_DIR}/${bundle_name}, ${TONQUILL_LV2_DIR}/${lv2_bundle_name} and ${TONQUILL_BIN_DIR}/tonquill-bus"
    VERBATIM)
