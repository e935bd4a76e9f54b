# Loopback write and read per frame beside memcpy of the same bytes, and one
# 512-frame I/O cycle of the built OstrelAudio bundle through its driver
# reference beside copying the cycle's bytes.
add_executable(AudioBench ${CMAKE_CURRENT_LIST_DIR}/AudioBench.cpp)
ostrel_target_defaults(AudioBench)
target_link_libraries(AudioBench PRIVATE OstrelAudioLoopback AudioServer benchmark::benchmark)
target_compile_definitions(AudioBench PRIVATE OSTREL_AUDIO_BUNDLE="${OSTREL_AUDIO_BUNDLE}")
add_dependencies(AudioBench OstrelAudio)
