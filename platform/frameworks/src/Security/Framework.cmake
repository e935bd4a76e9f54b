ostrel_platform_library(Security
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CodeSigning.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ProcessCode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Requirement.cpp
  LIBRARIES CoreFoundation OstrelPlatformCore)
# A machine's processes are verified by their signatures.
target_link_libraries(Security PRIVATE CodeSignature)
