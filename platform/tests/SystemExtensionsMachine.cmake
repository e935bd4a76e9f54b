# System extensions on a simulated machine: the service, the extension
# manager of a host process and the extension processes, all real.

# An extension whose program ends at once, in a signed bundle of its own,
# to show what the service does with a crash loop.
set(crashing_extension_identifier "${OSTREL_PRODUCT_IDENTIFIER_PREFIX}.crashing")
set(crashing_extension_bundle
    ${CMAKE_CURRENT_BINARY_DIR}/CrashingExtension/${crashing_extension_identifier}.systemextension)
configure_file(${CMAKE_CURRENT_LIST_DIR}/CrashingExtension.plist.in
               ${crashing_extension_bundle}/Contents/Info.plist @ONLY)
add_executable(CrashingExtension ${CMAKE_CURRENT_LIST_DIR}/CrashingExtension.cpp)
ostrel_target_defaults(CrashingExtension)
set_target_properties(CrashingExtension PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${crashing_extension_bundle}/Contents/MacOS)
ostrel_sign_target(CrashingExtension IDENTIFIER ${crashing_extension_identifier} BUNDLE ${crashing_extension_bundle})

# An extension whose connection to the service outlives its process, to show
# that a deactivation waits for both.
set(lingering_extension_identifier "${OSTREL_PRODUCT_IDENTIFIER_PREFIX}.lingering")
set(lingering_extension_bundle
    ${CMAKE_CURRENT_BINARY_DIR}/LingeringExtension/${lingering_extension_identifier}.systemextension)
configure_file(${CMAKE_CURRENT_LIST_DIR}/LingeringExtension.plist.in
               ${lingering_extension_bundle}/Contents/Info.plist @ONLY)
add_executable(LingeringExtension ${CMAKE_CURRENT_LIST_DIR}/LingeringExtension.cpp)
ostrel_target_defaults(LingeringExtension)
target_link_libraries(LingeringExtension PRIVATE PlatformServiceClient)
set_target_properties(LingeringExtension PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${lingering_extension_bundle}/Contents/MacOS
  BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
ostrel_sign_target(LingeringExtension IDENTIFIER ${lingering_extension_identifier} BUNDLE ${lingering_extension_bundle})

# Labelled for ThreadSanitizer: one suite runs the service inside the test
# process, where its loop, the launcher, the manager's connections and the
# delegate's queue meet.
ostrel_add_test(SystemExtensionsMachineTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemExtensionsMachineTests.cpp
  LIBRARIES SystemExtensions Dispatch PlatformServiceCore OstrelPlatformCore OstrelShared
  LABELS concurrency)
add_dependencies(SystemExtensionsMachineTests
  OstrelPlatformService OstrelPlatformControl OstrelCodeSign OstrelApp CrashingExtension LingeringExtension)
target_compile_definitions(SystemExtensionsMachineTests PRIVATE
  OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>"
  OSTREL_PLATFORM_CONTROL_PATH="$<TARGET_FILE:OstrelPlatformControl>"
  OSTREL_CODESIGN_TOOL="$<TARGET_FILE:OstrelCodeSign>"
  TEAM_CERTIFICATE="${OSTREL_SIGNING_TEAM_CERTIFICATE}"
  TEAM_KEY="${OSTREL_SIGNING_TEAM_KEY}"
  BUILT_APP="${CMAKE_BINARY_DIR}/Ostrel.app"
  BUILD_ANCHOR="${OSTREL_SIGNING_ANCHOR_CERTIFICATE}"
  CRASHING_EXTENSION="${crashing_extension_bundle}"
  CRASHING_IDENTIFIER="${crashing_extension_identifier}"
  LINGERING_EXTENSION="${lingering_extension_bundle}"
  LINGERING_IDENTIFIER="${lingering_extension_identifier}")
