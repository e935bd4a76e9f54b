ostrel_add_test(AsplTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AsplTests.cpp
  LIBRARIES aspl CoreFoundation OstrelPlatformCore)

# Device UID translation, answered alike by the audio hardware's system
# object and by the kit's plug-in object.
ostrel_add_test(AudioUIDTranslationTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioUIDTranslationTests.cpp
  LIBRARIES aspl CoreAudio CoreFoundation OstrelPlatformCore OstrelShared)
