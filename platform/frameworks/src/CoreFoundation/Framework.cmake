
ostrel_platform_library(CoreFoundation
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CFObject.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CFString.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CFNumber.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CFCollections.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CFUUID.cpp
  LIBRARIES OstrelPlatformCore)
