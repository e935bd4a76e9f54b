# The camera-extension framework (part of CoreMediaIO on the platform; its
# own library here so the hardware interface stays independent of it).
ostrel_platform_library(CMIOExtension
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/BlackCameraLog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ClientRules.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FrameworkThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MachineClients.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Properties.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Provider.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SinkConsumption.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StreamRecords.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TestingClient.cpp
  LIBRARIES Dispatch Foundation CoreMedia CoreVideo CoreFoundation OstrelPlatformCore PlatformServiceClient nlohmann_json::nlohmann_json)
