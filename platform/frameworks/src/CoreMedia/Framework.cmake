ostrel_platform_library(CoreMedia
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CMTime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SampleBuffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SampleTransport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SimpleQueue.cpp
  LIBRARIES CoreVideo CoreFoundation OstrelPlatformCore PlatformServiceClient nlohmann_json::nlohmann_json)
