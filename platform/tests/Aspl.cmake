ostrel_add_test(AsplTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AsplTests.cpp
  LIBRARIES aspl CoreFoundation OstrelPlatformCore)
