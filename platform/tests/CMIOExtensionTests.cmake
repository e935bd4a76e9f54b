ostrel_add_test(CMIOExtensionTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CMIOExtensionTests.cpp
  LIBRARIES CMIOExtension Security Foundation CoreMedia CoreVideo CoreFoundation OstrelPlatformCore nlohmann_json::nlohmann_json
  LABELS concurrency)
