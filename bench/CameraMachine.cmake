# The camera across the processes of a fresh simulated machine: end-to-end
# latency, each process's peak memory, kill-to-admission of the next bridge
# and the surfaces the bridge and the viewer share (CameraMachineBench).
if(TARGET OstrelApp AND TARGET OstrelViewer AND TARGET OstrelMachineTestSupport)
  find_package(CLI11 REQUIRED)
  add_executable(CameraMachineBench ${CMAKE_CURRENT_LIST_DIR}/CameraMachineBench.cpp)
  ostrel_target_defaults(CameraMachineBench)
  target_link_libraries(CameraMachineBench PRIVATE
    OstrelMachineTestSupport PlatformServiceClient OstrelPlatformCore
    nlohmann_json::nlohmann_json CLI11::CLI11 Threads::Threads)
  add_dependencies(CameraMachineBench OstrelPlatformService OstrelApp OstrelViewer MediaPacketGenerator
    OstrelAudioServer OstrelAudio)
  target_compile_definitions(CameraMachineBench PRIVATE
    OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>"
    OSTREL_VIEWER_PATH="$<TARGET_FILE:OstrelViewer>"
    OSTREL_GENERATOR_PATH="$<TARGET_FILE:MediaPacketGenerator>"
    OSTREL_AUDIO_SERVER_PATH="$<TARGET_FILE:OstrelAudioServer>"
    OSTREL_AUDIO_BUNDLE_PATH="${OSTREL_AUDIO_BUNDLE}"
    OSTREL_APP_BUNDLE="${OSTREL_APP_BUNDLE}"
    OSTREL_BUILD_ANCHOR="${OSTREL_SIGNING_ANCHOR_CERTIFICATE}")
endif()
