# The machine's audio server: the built plug-in installed into a root's
# plug-in folder, the server publishing its devices to the platform service,
# and CoreAudio and the HAL output unit of other processes using them.

# For any test target that starts the machine's audio server through
# MachineAudioTestSupport.hpp: builds the server and the plug-in first and
# tells the header where they are.
function(ostrel_uses_machine_audio target)
  add_dependencies(${target} OstrelAudioServer OstrelAudio)
  target_compile_definitions(${target} PRIVATE
    OSTREL_AUDIO_SERVER_PATH="$<TARGET_FILE:OstrelAudioServer>"
    # The bundle around Contents/MacOS/OstrelAudio; the plug-in's own folder
    # is added after the platform's, so its variables are not known here yet.
    OSTREL_AUDIO_BUNDLE_PATH="$<PATH:GET_PARENT_PATH,$<PATH:GET_PARENT_PATH,$<TARGET_FILE_DIR:OstrelAudio>>>")
endfunction()

add_executable(MachineAudioTestProgram ${CMAKE_CURRENT_LIST_DIR}/MachineAudioTestProgram.cpp)
ostrel_target_defaults(MachineAudioTestProgram)
target_link_libraries(MachineAudioTestProgram PRIVATE
  AudioToolbox CoreAudio CoreFoundation OstrelShared nlohmann_json::nlohmann_json)

ostrel_add_test(MachineAudioProcessTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MachineAudioProcessTests.cpp
  LIBRARIES PlatformServiceClient OstrelShared)
ostrel_uses_machine_audio(MachineAudioProcessTests)
add_dependencies(MachineAudioProcessTests OstrelPlatformService MachineAudioTestProgram OstrelRelay)
target_compile_definitions(MachineAudioProcessTests PRIVATE
  OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>"
  OSTREL_MACHINE_AUDIO_PROGRAM="$<TARGET_FILE:MachineAudioTestProgram>"
  OSTREL_RELAY_PATH="$<TARGET_FILE:OstrelRelay>")

# The shared exchange's protocol with both sides on real threads, for
# ThreadSanitizer.
ostrel_add_test(AudioExchangeTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioExchangeTests.cpp
  LIBRARIES PlatformInternal
  LABELS concurrency)

# Counts allocations and mutex locks on the client I/O threads of this
# process (malloc and pthread_mutex_lock interposed by the test itself). Not
# under the sanitizers, which interpose the same functions themselves.
if(NOT OSTREL_SANITIZE)
  ostrel_add_test(AudioRealTimeCallsTests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioRealTimeCallsTests.cpp
    LIBRARIES AudioToolbox CoreAudio CoreFoundation PlatformServiceClient OstrelShared ${CMAKE_DL_LIBS})
  ostrel_uses_machine_audio(AudioRealTimeCallsTests)
  add_dependencies(AudioRealTimeCallsTests OstrelPlatformService)
  set_target_properties(AudioRealTimeCallsTests PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(AudioRealTimeCallsTests PRIVATE
    OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>")
endif()
