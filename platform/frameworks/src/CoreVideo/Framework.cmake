ostrel_platform_library(CoreVideo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PixelBuffer.cpp
  LIBRARIES CoreFoundation OstrelPlatformCore PlatformServiceClient nlohmann_json::nlohmann_json)
