ostrel_platform_library(SystemExtensions
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/OSSystemExtensionRequest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OSSystemExtensionManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EventGate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ServiceRequestRun.cpp
  LIBRARIES Dispatch Foundation OstrelPlatformCore PlatformServiceClient)
