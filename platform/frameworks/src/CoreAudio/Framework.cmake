ostrel_platform_library(CoreAudio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioDevices.cpp ${CMAKE_CURRENT_LIST_DIR}/WorldAudioDevices.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MachineAudioDevices.cpp ${CMAKE_CURRENT_LIST_DIR}/DeviceIO.cpp
  LIBRARIES CoreFoundation OstrelPlatformCore PlatformServiceClient)
