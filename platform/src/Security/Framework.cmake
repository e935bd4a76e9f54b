ostrel_platform_library(Security
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CodeSigning.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Requirement.cpp
  LIBRARIES CoreFoundation OstrelPlatformCore)
