# version.cmake - CV_VERSION ("4.80.119"), read from the module's VERSIONINFO
# in resources/corvanec.rc, which stays the one place the version is written.
file(STRINGS ${CMAKE_SOURCE_DIR}/resources/corvanec.rc _cv_fileversion
     REGEX "^FILEVERSION [0-9]+,[0-9]+,[0-9]+,[0-9]+")
if(NOT _cv_fileversion MATCHES "^FILEVERSION ([0-9]+),([0-9]+),([0-9]+),")
    message(FATAL_ERROR "no FILEVERSION line in resources/corvanec.rc")
endif()
set(CV_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
