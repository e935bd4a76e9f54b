# The microphone across the processes of a fresh simulated machine with the
# video path running: the audio delay from the bridge's input to the
# recorder, the picture-to-sound offset and the player's missed cycles
# (AudioMachineBench).
if(TARGET OstrelApp AND TARGET OstrelViewer AND TARGET OstrelRecorder AND TARGET OstrelMachineTestSupport)
  find_package(CLI11 REQUIRED)
  add_executable(AudioMachineBench ${CMAKE_CURRENT_LIST_DIR}/AudioMachineBench.cpp)
  ostrel_target_defaults(AudioMachineBench)
  target_link_libraries(AudioMachineBench PRIVATE
    OstrelMachineTestSupport PlatformServiceClient OstrelPlatformCore
    nlohmann_json::nlohmann_json CLI11::CLI11 Threads::Threads)
  add_dependencies(AudioMachineBench OstrelPlatformService OstrelApp OstrelViewer OstrelRecorder
    MediaPacketGenerator OstrelAudioServer OstrelAudio)
  target_compile_definitions(AudioMachineBench PRIVATE
    OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>"
    OSTREL_VIEWER_PATH="$<TARGET_FILE:OstrelViewer>"
    OSTREL_RECORDER_PATH="$<TARGET_FILE:OstrelRecorder>"
    OSTREL_GENERATOR_PATH="$<TARGET_FILE:MediaPacketGenerator>"
    OSTREL_AUDIO_SERVER_PATH="$<TARGET_FILE:OstrelAudioServer>"
    OSTREL_AUDIO_BUNDLE_PATH="${OSTREL_AUDIO_BUNDLE}"
    OSTREL_APP_BUNDLE="${OSTREL_APP_BUNDLE}"
    OSTREL_BUILD_ANCHOR="${OSTREL_SIGNING_ANCHOR_CERTIFICATE}")
endif()
