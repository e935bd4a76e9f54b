# A small plug-in bundle built with the libASPL stand-in, for the audio
# server's own tests.
set(audio_server_test_bundle ${CMAKE_BINARY_DIR}/tests/HAL/AudioServerTestPlugIn.driver)
add_library(AudioServerTestPlugIn MODULE ${CMAKE_CURRENT_LIST_DIR}/AudioServerTestPlugIn.cpp)
ostrel_target_defaults(AudioServerTestPlugIn)
target_link_libraries(AudioServerTestPlugIn PRIVATE aspl CoreFoundation)
set_target_properties(AudioServerTestPlugIn PROPERTIES
  PREFIX "" SUFFIX ""
  CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${audio_server_test_bundle}/Contents/MacOS
  BUILD_RPATH "$ORIGIN/../../../../../lib")
configure_file(${CMAKE_CURRENT_LIST_DIR}/AudioServerTestPlugIn.plist.in
               ${audio_server_test_bundle}/Contents/Info.plist COPYONLY)

ostrel_add_test(AudioServerTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioServerTests.cpp
  LIBRARIES AudioServer CoreFoundation OstrelPlatformCore)
target_compile_definitions(AudioServerTests PRIVATE TEST_PLUGIN_BUNDLE="${audio_server_test_bundle}")
add_dependencies(AudioServerTests AudioServerTestPlugIn)

# Cycles on the server's real-time thread.
ostrel_add_test(AudioServerRealTimeTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioServerRealTimeTests.cpp
  LIBRARIES AudioServer CoreFoundation OstrelPlatformCore
  LABELS concurrency)
target_compile_definitions(AudioServerRealTimeTests PRIVATE TEST_PLUGIN_BUNDLE="${audio_server_test_bundle}")
add_dependencies(AudioServerRealTimeTests AudioServerTestPlugIn)
