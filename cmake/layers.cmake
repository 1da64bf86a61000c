# Layers: one library target per folder, linked bottom-up
#
#   support -> tcpip interface -> module services -> controls -> ui -> config
#           -> smtp -> relay -> module entry points
#
# A layer's headers are linked into <build>/layers/<target>/<folder>/ and that
# folder is the include path the layer gives to itself and to the layers
# above it.  The source root is on no layer's include path, so an include of
# a layer further up ("relay/relay.h" from smtp/) fails to compile.  Tests
# and the host program sit above all of it and see the whole tree.

# cv_stage_headers(OUT_DIR FOLDER HEADER...) - link the headers into OUT_DIR.
function(cv_stage_headers out folder)
    foreach(_h ${ARGN})
        get_filename_component(_d ${out}/${folder}/${_h} DIRECTORY)
        file(MAKE_DIRECTORY ${_d})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder}/${_h} ${out}/${folder}/${_h} SYMBOLIC)
    endforeach()
endfunction()

# cv_layer(TARGET FOLDER folder [HEADERS h...] [SOURCES s...] [WINDOWS s...]
#          [BELOW target...])
# HEADERS defaults to every .h of the folder.  SOURCES build in both
# presets (pure code), WINDOWS only in the Windows build.  Without sources
# the layer is headers only (an INTERFACE library).
function(cv_layer name)
    cmake_parse_arguments(L "" "FOLDER" "HEADERS;SOURCES;WINDOWS;BELOW" ${ARGN})
    if(NOT L_HEADERS)
        file(GLOB L_HEADERS CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/${L_FOLDER}
             ${CMAKE_SOURCE_DIR}/${L_FOLDER}/*.h)
    endif()
    set(_inc ${CMAKE_BINARY_DIR}/layers/${name})
    cv_stage_headers(${_inc} ${L_FOLDER} ${L_HEADERS})
    set(_src ${L_SOURCES})
    if(WIN32)
        list(APPEND _src ${L_WINDOWS})
    endif()
    if(_src)
        add_library(${name} STATIC ${_src})
        set(_scope PUBLIC)
    else()
        add_library(${name} INTERFACE)
        set(_scope INTERFACE)
    endif()
    target_include_directories(${name} ${_scope} ${_inc})
    target_link_libraries(${name} ${_scope} ${L_BELOW})
    set_property(TARGET ${name} PROPERTY CV_LAYER_INCLUDE ${_inc})
endfunction()
