# The pickup door's pure text work (reading a pickup file, its settings);
# no Windows header, builds in both presets.  Its Windows part is in cvhost.
if(NOT TARGET cvpickuppure)
    include(${CMAKE_SOURCE_DIR}/host/pure.cmake)
    set(_d ${CMAKE_SOURCE_DIR}/host/intake)
    add_library(cvpickuppure STATIC ${_d}/pickup_parse.cpp ${_d}/pickupconf.cpp)
    file(GLOB _h CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/host ${_d}/*.h)
    cv_stage_headers(${CMAKE_BINARY_DIR}/layers/host host ${_h})
    target_link_libraries(cvpickuppure PUBLIC cvhostpure)
endif()
