ostrel_platform_library(AudioToolbox
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OutputUnit.cpp
  LIBRARIES CoreAudio CoreFoundation OstrelPlatformCore)
