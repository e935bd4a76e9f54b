# Code signing: the library and the signing tool on files, and the Security
# stand-in checking running processes of a machine by their pid.
add_executable(SigningTestProgram ${CMAKE_CURRENT_LIST_DIR}/SigningTestProgram.cpp)
ostrel_target_defaults(SigningTestProgram)

ostrel_add_test(CodeSignatureTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CodeSignatureTests.cpp
  LIBRARIES CodeSignature)
target_compile_definitions(CodeSignatureTests PRIVATE
  SIGNING_TEST_PROGRAM="$<TARGET_FILE:SigningTestProgram>"
  OSTREL_CODESIGN_TOOL="$<TARGET_FILE:OstrelCodeSign>")
add_dependencies(CodeSignatureTests SigningTestProgram OstrelCodeSign)

# Checks a code object after its pid went to another process, inside a pid
# namespace of its own that unshare (util-linux) makes.
add_executable(PidReuseChecker ${CMAKE_CURRENT_LIST_DIR}/PidReuseChecker.cpp)
ostrel_target_defaults(PidReuseChecker)
target_link_libraries(PidReuseChecker PRIVATE Security CoreFoundation)
find_program(UNSHARE_EXECUTABLE unshare)

# Also checks what the build signed: the bridge and the camera extension.
ostrel_add_test(SecurityMachineTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SecurityMachineTests.cpp
  LIBRARIES Security CodeSignature CoreFoundation OstrelPlatformCore OstrelProductWorld)
target_compile_definitions(SecurityMachineTests PRIVATE
  SIGNING_TEST_PROGRAM="$<TARGET_FILE:SigningTestProgram>"
  PID_REUSE_CHECKER="$<TARGET_FILE:PidReuseChecker>"
  UNSHARE_TOOL="$<$<BOOL:${UNSHARE_EXECUTABLE}>:${UNSHARE_EXECUTABLE}>"
  BUILT_BRIDGE="$<TARGET_FILE:OstrelRelay>"
  BUILT_CAMERA="$<TARGET_FILE:OstrelCamera>"
  BUILD_ANCHOR="${OSTREL_SIGNING_ANCHOR_CERTIFICATE}"
  BRIDGE_IDENTIFIER="${OSTREL_RELAY_SIGNING_IDENTIFIER}"
  CAMERA_IDENTIFIER="${OSTREL_PRODUCT_IDENTIFIER_PREFIX}.camera"
  TEAM_IDENTIFIER="${OSTREL_TEAM_IDENTIFIER}")
add_dependencies(SecurityMachineTests SigningTestProgram PidReuseChecker OstrelRelay OstrelCamera)
