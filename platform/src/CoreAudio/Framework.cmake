ostrel_platform_library(CoreAudio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioDevices.cpp
  LIBRARIES CoreFoundation OstrelPlatformCore OstrelShared PlatformServiceClient)
