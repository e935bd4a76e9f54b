# Camera devices across the processes of a machine: extensions publish them
# to the service, applications and the bridge see them through the hardware
# interface.
add_executable(CameraDeviceTestProgram ${CMAKE_CURRENT_LIST_DIR}/CameraDeviceTestProgram.cpp)
ostrel_target_defaults(CameraDeviceTestProgram)
target_link_libraries(CameraDeviceTestProgram PRIVATE
  CMIOExtension CoreMediaIO CoreAudio Foundation CoreFoundation OstrelShared nlohmann_json::nlohmann_json)

ostrel_add_test(CameraDevicesProcessTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CameraDevicesProcessTests.cpp
  LIBRARIES PlatformServiceClient OstrelShared)
add_dependencies(CameraDevicesProcessTests OstrelPlatformService CameraDeviceTestProgram OstrelCamera OstrelRelay)
target_compile_definitions(CameraDevicesProcessTests PRIVATE
  OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>"
  OSTREL_CAMERA_DEVICE_PROGRAM="$<TARGET_FILE:CameraDeviceTestProgram>"
  OSTREL_CAMERA_EXECUTABLE="$<TARGET_FILE:OstrelCamera>"
  OSTREL_RELAY_PATH="$<TARGET_FILE:OstrelRelay>")

# The registry with concurrent publishers and readers, under ThreadSanitizer.
ostrel_add_test(CameraDevicesConcurrencyTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CameraDevicesConcurrencyTests.cpp
  LIBRARIES PlatformServiceCore
  LABELS concurrency)

# Streams across the processes of a machine: a test extension in its own
# process, this test's process as the feeding and reading client, and the
# viewer as a second reader.
add_executable(CameraStreamTestProgram ${CMAKE_CURRENT_LIST_DIR}/CameraStreamTestProgram.cpp)
ostrel_target_defaults(CameraStreamTestProgram)
target_link_libraries(CameraStreamTestProgram PRIVATE
  CMIOExtension CoreMedia CoreVideo Foundation CoreFoundation PlatformInternal nlohmann_json::nlohmann_json)

# Labelled for ThreadSanitizer: the client's queues meet the connection's
# event thread in this process.
ostrel_add_test(CameraStreamsProcessTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CameraStreamsProcessTests.cpp
  LIBRARIES CoreMediaIO CoreMedia CoreVideo CoreFoundation PlatformServiceClient OstrelPlatformCore
  LABELS concurrency)
add_dependencies(CameraStreamsProcessTests OstrelPlatformService CameraStreamTestProgram OstrelViewer)
target_compile_definitions(CameraStreamsProcessTests PRIVATE
  OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>"
  OSTREL_CAMERA_STREAM_PROGRAM="$<TARGET_FILE:CameraStreamTestProgram>"
  OSTREL_VIEWER_PATH="$<TARGET_FILE:OstrelViewer>")
