# The platform service: its framing, the program serving a real root, the
# control command, and (under ThreadSanitizer) the service run in-process
# with client threads.
ostrel_add_test(ServiceMessageCodecTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServiceMessageCodecTests.cpp
  LIBRARIES PlatformServiceClient)

ostrel_add_test(ServiceProtocolTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServiceProtocolTests.cpp
  LIBRARIES PlatformServiceClient)
target_compile_definitions(ServiceProtocolTests PRIVATE
  MESSAGE_DECODER_SEEDS="${PROJECT_SOURCE_DIR}/platform/ipc/fuzz/MessageDecoderFuzzer.seeds")

ostrel_add_test(ServiceProcessTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServiceProcessTests.cpp
  LIBRARIES PlatformServiceClient OstrelPlatformCore)
add_dependencies(ServiceProcessTests OstrelPlatformService OstrelPlatformControl)
target_compile_definitions(ServiceProcessTests PRIVATE
  OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>"
  OSTREL_PLATFORM_CONTROL_PATH="$<TARGET_FILE:OstrelPlatformControl>")

ostrel_add_test(ServiceConcurrencyTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServiceConcurrencyTests.cpp
  LIBRARIES PlatformServiceCore
  LABELS concurrency)

ostrel_add_test(ServiceExhaustionTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServiceExhaustionTests.cpp
  LIBRARIES PlatformServiceClient OstrelPlatformCore)
add_dependencies(ServiceExhaustionTests OstrelPlatformService)
target_compile_definitions(ServiceExhaustionTests PRIVATE
  OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>")
