ostrel_platform_library(CoreMediaIO
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Hardware.cpp ${CMAKE_CURRENT_LIST_DIR}/MachineDevices.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MachineStreams.cpp
  LIBRARIES CoreMedia CoreVideo CoreFoundation OstrelPlatformCore OstrelShared PlatformServiceClient nlohmann_json::nlohmann_json)
