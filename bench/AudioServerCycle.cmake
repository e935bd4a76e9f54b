# The machine's audio server: the cost of one 512-frame cycle of the built
# OstrelAudio device with one player and two recorders of other processes
# (their shared exchanges and wake-ups), beside memcpy of the same bytes and
# as a share of the cycle's period (AudioServerCycleBench).
add_executable(AudioServerCycleBench ${CMAKE_CURRENT_LIST_DIR}/AudioServerCycleBench.cpp)
ostrel_target_defaults(AudioServerCycleBench)
target_link_libraries(AudioServerCycleBench PRIVATE AudioServer OstrelPlatformCore PlatformInternal OstrelShared)
add_dependencies(AudioServerCycleBench OstrelAudio)
target_compile_definitions(AudioServerCycleBench PRIVATE
  OSTREL_AUDIO_BUNDLE_PATH="$<PATH:GET_PARENT_PATH,$<PATH:GET_PARENT_PATH,$<TARGET_FILE_DIR:OstrelAudio>>>")
