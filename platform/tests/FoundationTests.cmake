ostrel_add_test(FoundationTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FoundationTests.cpp
  LIBRARIES Foundation OstrelPlatformCore)
