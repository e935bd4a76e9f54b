ostrel_add_test(DispatchTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DispatchQueueTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DispatchTimerTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DispatchMainQueueTests.cpp
  LIBRARIES Dispatch CoreFoundation OstrelPlatformCore
  LABELS concurrency)
