# The mail intake's pure text work: its settings, the stamp of missing
# headers, client address rules, the SMTP door's protocol, the pickup
# door's file reading and settings.  No Windows header; builds in both
# presets (the native one for the sanitizers).
if(NOT TARGET cvintakepure)
    include(${CMAKE_SOURCE_DIR}/host/pure.cmake)
    set(_d ${CMAKE_SOURCE_DIR}/host/intake)
    add_library(cvintakepure STATIC ${_d}/stamp.cpp ${_d}/intakeconf.cpp ${_d}/netaddr.cpp
                ${_d}/smtpd.cpp ${_d}/pickup_parse.cpp ${_d}/pickupconf.cpp)
    # Seen as "host/intake/x.h" through the host's staged include folder.
    file(GLOB _h CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/host ${_d}/*.h)
    cv_stage_headers(${CMAKE_BINARY_DIR}/layers/host host ${_h})
    target_link_libraries(cvintakepure PUBLIC cvhostpure)
endif()
