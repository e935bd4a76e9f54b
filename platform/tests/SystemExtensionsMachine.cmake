# System extensions on a simulated machine: the service, the extension
# manager of a host process and the extension processes, all real.

# A test extension in a signed bundle of its own: its program is built from
# <name>.cpp, its identifier is the product prefix and `suffix`, and its
# bundle path and identifier go to the tests as <NAME>_EXTENSION and
# <NAME>_IDENTIFIER.
set(test_extension_definitions)
function(ostrel_add_test_extension name suffix)
  set(extension_program ${name})
  set(extension_identifier "${OSTREL_PRODUCT_IDENTIFIER_PREFIX}.${suffix}")
  set(bundle ${CMAKE_CURRENT_BINARY_DIR}/${name}/${extension_identifier}.systemextension)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TestExtension.plist.in ${bundle}/Contents/Info.plist @ONLY)
  add_executable(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.cpp)
  ostrel_target_defaults(${name})
  target_link_libraries(${name} PRIVATE PlatformServiceClient)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${bundle}/Contents/MacOS
    BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  ostrel_sign_target(${name} IDENTIFIER ${extension_identifier} BUNDLE ${bundle})
  string(TOUPPER ${suffix} key)
  set(test_extension_definitions ${test_extension_definitions}
    ${key}_EXTENSION="${bundle}" ${key}_IDENTIFIER="${extension_identifier}" PARENT_SCOPE)
endfunction()

# Ends at once: what the service does with a crash loop.
ostrel_add_test_extension(CrashingExtension crashing)
# Its connection to the service outlives its process: a deactivation waits for both.
ostrel_add_test_extension(LingeringExtension lingering)
# Ends only at its second SIGTERM: the service stopping while a deactivation waits.
ostrel_add_test_extension(StubbornExtension stubborn)

# Labelled for ThreadSanitizer: one suite runs the service inside the test
# process, where its loop, the launcher, the manager's connections and the
# delegate's queue meet.
ostrel_add_test(SystemExtensionsMachineTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemExtensionsMachineTests.cpp
  LIBRARIES SystemExtensions Dispatch PlatformServiceCore OstrelPlatformCore OstrelShared
  LABELS concurrency)
add_dependencies(SystemExtensionsMachineTests
  OstrelPlatformService OstrelPlatformControl OstrelCodeSign OstrelApp
  CrashingExtension LingeringExtension StubbornExtension)
target_compile_definitions(SystemExtensionsMachineTests PRIVATE
  OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>"
  OSTREL_PLATFORM_CONTROL_PATH="$<TARGET_FILE:OstrelPlatformControl>"
  OSTREL_CODESIGN_TOOL="$<TARGET_FILE:OstrelCodeSign>"
  TEAM_CERTIFICATE="${OSTREL_SIGNING_TEAM_CERTIFICATE}"
  TEAM_KEY="${OSTREL_SIGNING_TEAM_KEY}"
  BUILT_APP="${CMAKE_BINARY_DIR}/Ostrel.app"
  BUILD_ANCHOR="${OSTREL_SIGNING_ANCHOR_CERTIFICATE}"
  ${test_extension_definitions})
