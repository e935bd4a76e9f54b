ostrel_platform_library(Foundation
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/NSBundle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NSPropertyList.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NSUUID.cpp
  LIBRARIES CoreFoundation OstrelPlatformCore)
