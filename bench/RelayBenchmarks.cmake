# Media bridge benchmarks: video ingest through a pipe against a raw pipe reader and the
# bridge's peak memory (RelayStreamBench), the audio staging ring against
# memcpy (RelayAudioRingBench).
add_executable(PipeDrain ${CMAKE_CURRENT_LIST_DIR}/PipeDrain.cpp)
ostrel_target_defaults(PipeDrain)
target_link_libraries(PipeDrain PRIVATE OstrelShared)

add_executable(RelayStreamBench ${CMAKE_CURRENT_LIST_DIR}/RelayStreamBench.cpp)
ostrel_target_defaults(RelayStreamBench)
target_link_libraries(RelayStreamBench PRIVATE OstrelShared OstrelProductWorld OstrelPlatformCore)
add_dependencies(RelayStreamBench OstrelRelay MediaPacketGenerator PipeDrain)
target_compile_definitions(RelayStreamBench PRIVATE
  OSTREL_RELAY_PATH="$<TARGET_FILE:OstrelRelay>"
  OSTREL_GENERATOR_PATH="$<TARGET_FILE:MediaPacketGenerator>"
  OSTREL_PIPE_DRAIN_PATH="$<TARGET_FILE:PipeDrain>")

add_executable(RelayAudioRingBench ${CMAKE_CURRENT_LIST_DIR}/RelayAudioRingBench.cpp)
ostrel_target_defaults(RelayAudioRingBench)
target_link_libraries(RelayAudioRingBench PRIVATE OstrelRelayIntake benchmark::benchmark)
