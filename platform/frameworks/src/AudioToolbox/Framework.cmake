ostrel_platform_library(AudioToolbox
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OutputUnit.cpp ${CMAKE_CURRENT_LIST_DIR}/WorldPlayback.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MachinePlayback.cpp
  LIBRARIES CoreAudio CoreFoundation OstrelPlatformCore)
