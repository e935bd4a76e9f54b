# The camera across the processes of one machine: the service, the camera
# extension launched by activation, the bridge fed by the packet generator,
# and the viewer, all real processes.
ostrel_add_test(CameraMachineTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CameraMachineTests.cpp
  LIBRARIES OstrelMachineTestSupport PlatformServiceClient OstrelPlatformCore OstrelShared CodeSignature
            CameraDiagnosis)
ostrel_uses_machine_audio(CameraMachineTests)
add_dependencies(CameraMachineTests OstrelPlatformService OstrelApp OstrelViewer MediaPacketGenerator)
target_compile_definitions(CameraMachineTests PRIVATE
  OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>"
  OSTREL_VIEWER_PATH="$<TARGET_FILE:OstrelViewer>"
  OSTREL_GENERATOR_PATH="$<TARGET_FILE:MediaPacketGenerator>"
  BUILT_APP="${CMAKE_BINARY_DIR}/Ostrel.app"
  BUILD_ANCHOR="${OSTREL_SIGNING_ANCHOR_CERTIFICATE}"
  BUILD_ANCHOR_KEY="${OSTREL_SIGNING_ANCHOR_KEY}"
  TEAM_IDENTIFIER="${OSTREL_TEAM_IDENTIFIER}")
