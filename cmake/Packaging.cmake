# The Debian package (scripts/package.sh builds it with CPack's DEB generator):
#   /usr/lib/vst3/Tonquill FX.vst3, /usr/lib/lv2/Tonquill FX.lv2, /usr/bin/tonquill-bus and its
#   manual page, and the copyright file and changelog Debian asks for.
# `cmake --install` builds nothing itself (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY): the script builds
# what the package holds, not the tests.

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(package_name tonquill-fx)
set(doc_dir "share/doc/${package_name}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(searchable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The bundles as built, libraries without the executable bit (they are loaded, never run).
foreach(format VST3 LV2)
    install(DIRECTORY "$<TARGET_GENEX_EVAL:TonquillFX_${format},$<TARGET_PROPERTY:TonquillFX_${format},JUCE_PLUGIN_ARTEFACT_FILE>>"
        DESTINATION "lib/$<LOWER_CASE:${format}>"
        FILE_PERMISSIONS ${readable}
        DIRECTORY_PERMISSIONS ${searchable})
endforeach()
# Debian ships no symbol tables: strip the plug-in libraries as CPack strips tonquill-bus.
install(CODE [[
    file(GLOB_RECURSE libraries "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/*.so")
    foreach(library IN LISTS libraries)
        execute_process(COMMAND strip --strip-unneeded --remove-section=.comment --remove-section=.note
                                "${library}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
]])

# Manual page and changelog, with the project's version filled in, compressed as Debian wants them
# (gzip -9n: no name, no time stamp).
set(docs "${PROJECT_BINARY_DIR}/package-docs")
configure_file("${PROJECT_SOURCE_DIR}/packaging/tonquill-bus.1.in" "${docs}/tonquill-bus.1" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${docs}/changelog" @ONLY)
add_custom_command(OUTPUT "${docs}/tonquill-bus.1.gz" "${docs}/changelog.gz"
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" "${docs}/tonquill-bus.1" "${docs}/tonquill-bus.1.gz"
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" "${docs}/changelog" "${docs}/changelog.gz"
    DEPENDS "${docs}/tonquill-bus.1" "${docs}/changelog"
    VERBATIM)
add_custom_target(package_docs DEPENDS "${docs}/tonquill-bus.1.gz" "${docs}/changelog.gz")
install(FILES "${docs}/tonquill-bus.1.gz" DESTINATION share/man/man1 PERMISSIONS ${readable})
install(FILES "${docs}/changelog.gz" "${PROJECT_SOURCE_DIR}/packaging/copyright"
    DESTINATION "${doc_dir}" PERMISSIONS ${readable})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VENDOR "Brindlewick")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio effect plug-in sending a track's voice over a local bus")
# CPack puts the summary first and indents these lines; an empty line becomes a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tonquill FX is a VST3 and LV2 effect for Linux digital audio workstations.
The track's audio passes through unchanged; a mono copy, trimmed by the
plug-in's knob, is sent over one of eight voice buses (A to H) to a
receiving Tonquill on the same machine.

This package installs the VST3 bundle into /usr/lib/vst3, the LV2 bundle
into /usr/lib/lv2 and the tonquill-bus command, which shows and records
what arrives on the buses.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Brindlewick <plugins@brindlewick.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://brindlewick.example/plugins/tonquill-fx")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
