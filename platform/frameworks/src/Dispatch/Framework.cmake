ostrel_platform_library(Dispatch
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Dispatch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WorkerPool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MainQueue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Source.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TimerScheduler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RunLoop.cpp
  LIBRARIES CoreFoundation OstrelPlatformCore)
