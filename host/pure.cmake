# The host's pure text work: address parsing, dates, Base64, INI text,
# envelopes, delivery reports, queue record framing, submitted message
# checks, events.  No Windows header; builds in both presets.
if(NOT TARGET cvhostpure)
    set(_d ${CMAKE_SOURCE_DIR}/host)
    add_library(cvhostpure STATIC ${_d}/address.cpp ${_d}/base64.cpp ${_d}/datefmt.cpp
                ${_d}/inifile.cpp ${_d}/envelope.cpp ${_d}/dsn.cpp ${_d}/spoolrec.cpp
                ${_d}/msginput.cpp ${_d}/events.cpp)
    target_include_directories(cvhostpure PUBLIC ${CMAKE_SOURCE_DIR})
endif()
