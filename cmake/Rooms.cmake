# The rooms of the house (voicebus/, tools/cli/, tools/receive/, tools/jack/, tools/clock/) are
# libraries whose headers are included by their path from the project's root: "voicebus/Region.h",
# "tools/jack/Player.h". The project's root itself is never an include folder of theirs: each room
# gets a folder of its own in the build in which only that room's folder is seen (a link to it). A
# room then sees its own headers and those of the rooms it links, and nothing else: including the
# header of a room it may not use fails to compile.

# tonquill_room(target FOLDER folder [PUBLIC rooms...] [PRIVATE libraries...])
#   target's headers are offered as "<folder>/X.h"; PUBLIC are the rooms its headers include, PRIVATE
#   what only its sources use. The project's warnings apply to its sources.
function(tonquill_room target)
    cmake_parse_arguments(ARG "" "FOLDER" "PUBLIC;PRIVATE" ${ARGN})
    set(root "${PROJECT_BINARY_DIR}/rooms/${target}")
    cmake_path(GET ARG_FOLDER PARENT_PATH parent)
    file(MAKE_DIRECTORY "${root}/${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${ARG_FOLDER}" "${root}/${ARG_FOLDER}" SYMBOLIC)
    target_include_directories(${target} PUBLIC "${root}")
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE tonquill_warnings ${ARG_PRIVATE})
endfunction()

# tonquill_room_header(target FOLDER folder HEADER header): an interface library that offers one
# header of a room as "<folder>/<header>" and nothing else of it, for programs that need only that
# (the exit codes of tonquill-bus, for the tests that run it).
function(tonquill_room_header target)
    cmake_parse_arguments(ARG "" "FOLDER;HEADER" "" ${ARGN})
    set(root "${PROJECT_BINARY_DIR}/rooms/${target}")
    file(MAKE_DIRECTORY "${root}/${ARG_FOLDER}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${ARG_FOLDER}/${ARG_HEADER}" "${root}/${ARG_FOLDER}/${ARG_HEADER}"
         SYMBOLIC)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${root}")
endfunction()
