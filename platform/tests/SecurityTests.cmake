ostrel_add_test(SecurityTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SecurityTests.cpp
  LIBRARIES Security CoreFoundation OstrelPlatformCore)
