ostrel_add_test(SystemExtensionsTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemExtensionsTests.cpp
  LIBRARIES SystemExtensions Dispatch OstrelPlatformCore OstrelShared
  LABELS concurrency)
