# A player of another process against the machine's audio server for a
# minute (by default): the cycles it missed (goal 0), beside the cycles it
# was served in the same run (AudioPlayerMissesBench). Run it while the
# video path runs too for the figure the machine's goal is about.
add_executable(AudioPlayerMissesBench ${CMAKE_CURRENT_LIST_DIR}/AudioPlayerMissesBench.cpp)
ostrel_target_defaults(AudioPlayerMissesBench)
target_link_libraries(AudioPlayerMissesBench PRIVATE PlatformServiceClient OstrelShared)
add_dependencies(AudioPlayerMissesBench OstrelPlatformService OstrelAudioServer OstrelAudio MachineAudioTestProgram)
target_compile_definitions(AudioPlayerMissesBench PRIVATE
  OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>"
  OSTREL_AUDIO_SERVER_PATH="$<TARGET_FILE:OstrelAudioServer>"
  OSTREL_MACHINE_AUDIO_PROGRAM="$<TARGET_FILE:MachineAudioTestProgram>"
  OSTREL_AUDIO_BUNDLE_PATH="$<PATH:GET_PARENT_PATH,$<PATH:GET_PARENT_PATH,$<TARGET_FILE_DIR:OstrelAudio>>>")
