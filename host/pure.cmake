# The host's pure text work: address parsing, dates, Base64, INI text,
# envelopes, delivery reports, queue record framing, submitted message
# checks, events.  No Windows header; builds in both presets.
if(NOT TARGET cvhostpure)
    set(_d ${CMAKE_SOURCE_DIR}/host)
    add_library(cvhostpure STATIC ${_d}/services/address.cpp ${_d}/services/base64.cpp ${_d}/services/datefmt.cpp
                ${_d}/services/inifile.cpp ${_d}/store/envelope.cpp ${_d}/services/dsn.cpp ${_d}/store/spoolrec.cpp
                ${_d}/store/msginput.cpp ${_d}/winservice/events.cpp)
    # The program sees its own headers and, of the module, only what it
    # talks to the module through: the block layouts and entry points, the
    # messages of the pane's console control (the service's console tap),
    # the word-at-a-time byte search of the message paths (support/scan.h),
    # tcpip.h, and the protected form of secrets that oauth login writes
    # (config/secret.h).  Never the module's insides.
    set(_inc ${CMAKE_BINARY_DIR}/layers/host)
    file(GLOB _h CONFIGURE_DEPENDS RELATIVE ${_d} ${_d}/store/*.h ${_d}/services/*.h ${_d}/winservice/*.h ${_d}/cli/*.h ${_d}/window/*.h)
    cv_stage_headers(${_inc} host ${_h})
    cv_stage_headers(${_inc} module extras_api.h host_api.h)
    cv_stage_headers(${_inc} entry exports.h)
    cv_stage_headers(${_inc} resources resource.h)
    cv_stage_headers(${_inc} controls controls.h)
    cv_stage_headers(${_inc} ui console.h)
    cv_stage_headers(${_inc} support linelist.h scan.h)
    cv_stage_headers(${_inc} tcpip tcpip.h)
    cv_stage_headers(${_inc} config secret.h)
    target_include_directories(cvhostpure PUBLIC ${_inc})
endif()
