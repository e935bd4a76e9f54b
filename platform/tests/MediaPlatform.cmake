ostrel_add_test(MediaPlatformTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CoreVideoTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CoreMediaTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CoreMediaIOTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AudioOutputTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WorldTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ShapedWorldTests.cpp
  LIBRARIES CoreMediaIO CoreMedia CoreVideo AudioToolbox CoreAudio CoreFoundation OstrelPlatformCore
    PlatformInternal
  LABELS concurrency)
