# The microphone across the processes of one machine: the service, the audio
# server with the built plug-in, the camera, the bridge fed by the packet
# generator, and OstrelRecorder, all real processes; the recordings are read
# back with libsndfile (Debian libsndfile1-dev, as the recorder writes them).
find_package(PkgConfig REQUIRED)
pkg_check_modules(microphone_sndfile REQUIRED IMPORTED_TARGET sndfile)
ostrel_add_test(MicrophoneMachineTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MicrophoneMachineTests.cpp
  LIBRARIES OstrelMachineTestSupport PlatformServiceClient OstrelPlatformCore OstrelRecorderCore
            PkgConfig::microphone_sndfile)
ostrel_uses_machine_audio(MicrophoneMachineTests)
add_dependencies(MicrophoneMachineTests
  OstrelPlatformService OstrelApp OstrelRecorder OstrelViewer MediaPacketGenerator MachineAudioTestProgram)
target_compile_definitions(MicrophoneMachineTests PRIVATE
  OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>"
  OSTREL_RECORDER_PATH="$<TARGET_FILE:OstrelRecorder>"
  OSTREL_VIEWER_PATH="$<TARGET_FILE:OstrelViewer>"
  OSTREL_GENERATOR_PATH="$<TARGET_FILE:MediaPacketGenerator>"
  OSTREL_MACHINE_AUDIO_PROGRAM="$<TARGET_FILE:MachineAudioTestProgram>"
  BUILT_APP="${CMAKE_BINARY_DIR}/Ostrel.app"
  BUILD_ANCHOR="${OSTREL_SIGNING_ANCHOR_CERTIFICATE}")

# The audio server's mix log with a real I/O thread, for ThreadSanitizer.
ostrel_add_test(MixLogTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MixLogTests.cpp
  LIBRARIES AudioServer
  LABELS concurrency)
