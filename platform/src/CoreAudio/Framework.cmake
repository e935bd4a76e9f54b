ostrel_platform_library(CoreAudio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioDevices.cpp ${CMAKE_CURRENT_LIST_DIR}/DeviceIO.cpp
  LIBRARIES CoreFoundation OstrelPlatformCore OstrelShared PlatformServiceClient)
