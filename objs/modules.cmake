# Generates the static module list (trv_modules, trv_module_names) from
# objs/modules.tsv into ${CMAKE_BINARY_DIR}/objs/trv_modules.cc and sets
# TRV_MODULES_SOURCE to it.  The table is read when CMake configures; it is a
# configure dependency, so editing it makes the next build regenerate the
# list.  The file is rewritten only when its text changes.

set(TRV_MODULES_TABLE ${CMAKE_CURRENT_LIST_DIR}/modules.tsv)
set(TRV_MODULES_SOURCE ${CMAKE_BINARY_DIR}/objs/trv_modules.cc)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${TRV_MODULES_TABLE} ${CMAKE_CURRENT_LIST_FILE})

file(STRINGS ${TRV_MODULES_TABLE} trv_module_rows)

set(trv_row 0)
set(trv_known_families CORE CONF EVNT HTTP MAIL STRM)
set(trv_module_decls "")
set(trv_module_refs "")
set(trv_module_names "")
set(trv_module_seen "")

foreach(line IN LISTS trv_module_rows)
    if(line MATCHES "^#" OR line MATCHES "^[ \t]*$")
        continue()
    endif()

    if(NOT line MATCHES "^([0-9]+)\t([a-z0-9_]+)\t([A-Z]+)\t(yes|no)\t([^\t]+)$")
        message(FATAL_ERROR "${TRV_MODULES_TABLE}: malformed row: ${line}")
    endif()

    set(index ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    set(family ${CMAKE_MATCH_3})
    set(built ${CMAKE_MATCH_4})

    if(NOT index EQUAL trv_row)
        message(FATAL_ERROR
            "${TRV_MODULES_TABLE}: ${name} has index ${index}, expected ${trv_row}")
    endif()
    if(NOT family IN_LIST trv_known_families)
        message(FATAL_ERROR "${TRV_MODULES_TABLE}: ${name}: unknown family ${family}")
    endif()
    if(name IN_LIST trv_module_seen)
        message(FATAL_ERROR "${TRV_MODULES_TABLE}: ${name} listed twice")
    endif()
    list(APPEND trv_module_seen ${name})

    math(EXPR trv_row "${trv_row} + 1")

    if(built STREQUAL "yes")
        string(APPEND trv_module_decls "extern trv_module_t ${name};\n")
        string(APPEND trv_module_refs "    &${name},\n")
        string(APPEND trv_module_names "    (char *) \"${name}\",\n")
    endif()
endforeach()

if(NOT trv_row EQUAL 110)
    message(FATAL_ERROR "${TRV_MODULES_TABLE}: ${trv_row} modules, expected 110")
endif()

file(CONFIGURE OUTPUT ${TRV_MODULES_SOURCE} CONTENT
"/* Generated from objs/modules.tsv by objs/modules.cmake; do not edit. */

#include \"trv_config.h\"
#include \"trv_core.h\"

extern \"C\" {

@trv_module_decls@
trv_module_t *trv_modules[] = {
@trv_module_refs@    NULL};

char *trv_module_names[] = {
@trv_module_names@    NULL};
}
" @ONLY)
