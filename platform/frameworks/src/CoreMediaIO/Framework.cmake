ostrel_platform_library(CoreMediaIO
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Hardware.cpp ${CMAKE_CURRENT_LIST_DIR}/WorldCameras.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MachineCameras.cpp ${CMAKE_CURRENT_LIST_DIR}/MachineDevices.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MachineStreams.cpp
  LIBRARIES CoreMedia CoreVideo CoreFoundation OstrelPlatformCore PlatformServiceClient nlohmann_json::nlohmann_json)
