# The Apple build: the four deliverables against the real macOS SDK and the
# real libASPL, packaged and signed as they ship. The Linux build (the rest
# of this tree) is untouched by it. Written from the platform's
# documentation; it has not been built on a Mac by this project yet:
# docs/building-on-macos.md says what a first Mac build must check.
#
#   cmake -S . -B build/mac -G Ninja -DOSTREL_TEAM_IDENTIFIER=<team> \
#         -DOSTREL_CODESIGN_IDENTITY="Developer ID Application: <name> (<team>)"
#   cmake --build build/mac
include_guard(GLOBAL)
enable_language(OBJCXX)

set(CMAKE_OSX_DEPLOYMENT_TARGET 13.0 CACHE STRING "The oldest macOS the deliverables run on")
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "The architectures built")
set(CMAKE_OBJCXX_STANDARD 20)
set(OSTREL_CODESIGN_IDENTITY "" CACHE STRING
    "The codesign identity of the team (Developer ID Application: ... (TEAM)); empty signs ad hoc")
set(OSTREL_NODE_API_INCLUDE_DIR "" CACHE PATH "Node-API headers (the npm package node-api-headers' include folder)")

foreach(framework Foundation CoreFoundation CoreMedia CoreMediaIO CoreVideo CoreAudio AudioToolbox Security
        SystemExtensions IOSurface)
  find_library(OSTREL_FRAMEWORK_${framework} ${framework} REQUIRED)
endforeach()
function(ostrel_link_frameworks target)
  foreach(framework IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE ${OSTREL_FRAMEWORK_${framework}})
  endforeach()
endfunction()

# libASPL from its release, pinned. FETCHCONTENT_SOURCE_DIR_LIBASPL points at
# a checkout already on the machine instead.
include(FetchContent)
FetchContent_Declare(libASPL GIT_REPOSITORY https://github.com/gavv/libASPL.git GIT_TAG v3.1.2 GIT_SHALLOW TRUE)
FetchContent_MakeAvailable(libASPL)

# Every piece in the Objective-C++ skins and the C++ cores: dispatch objects
# are plain C pointers in both, as the cores keep them as members.
function(ostrel_apple_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${OSTREL_WARNINGS_AS_ERRORS}>:-Werror>
                                          $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-arc>)
  target_compile_definitions(${target} PRIVATE OS_OBJECT_USE_OBJC=0)
endfunction()

# Signs a bundle or a program with the team's identity and the hardened
# runtime that notarization asks for, after the target is built.
function(ostrel_apple_sign target path)
  cmake_parse_arguments(ARG "" "IDENTIFIER;ENTITLEMENTS" "" ${ARGN})
  set(identity "${OSTREL_CODESIGN_IDENTITY}")
  if(identity STREQUAL "")
    set(identity "-")
  endif()
  set(arguments --force --timestamp --options runtime --sign "${identity}")
  if(ARG_IDENTIFIER)
    list(APPEND arguments --identifier ${ARG_IDENTIFIER})
  endif()
  if(ARG_ENTITLEMENTS)
    list(APPEND arguments --entitlements ${ARG_ENTITLEMENTS})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD COMMAND codesign ${arguments} ${path} VERBATIM)
endfunction()

set(apple_out ${CMAKE_BINARY_DIR}/Apple)
set(OSTREL_CAMERA_BUNDLE_IDENTIFIER "${OSTREL_PRODUCT_IDENTIFIER_PREFIX}.camera")
set(OSTREL_AUDIO_BUNDLE_IDENTIFIER "${OSTREL_PRODUCT_IDENTIFIER_PREFIX}.OstrelAudio")
set(OSTREL_AUDIO_FACTORY_UUID "B4EA7432-1F9F-4D4C-B2EC-B51893630100")
set(OSTREL_APP_BUNDLE_IDENTIFIER "${OSTREL_PRODUCT_IDENTIFIER_PREFIX}.app")

# ---- OstrelRelay ------------------------------------------------------------------
file(GLOB relay_sources ${PROJECT_SOURCE_DIR}/relay/src/*.cpp)
add_executable(OstrelRelay ${relay_sources})
ostrel_apple_defaults(OstrelRelay)
target_link_libraries(OstrelRelay PRIVATE OstrelShared nlohmann_json::nlohmann_json)
ostrel_link_frameworks(OstrelRelay CoreFoundation CoreMedia CoreMediaIO CoreVideo CoreAudio AudioToolbox IOSurface)
ostrel_apple_sign(OstrelRelay $<TARGET_FILE:OstrelRelay> IDENTIFIER "${OSTREL_RELAY_SIGNING_IDENTIFIER}")

# ---- OstrelCamera, the camera extension -------------------------------------------
set(camera_bundle ${apple_out}/${OSTREL_CAMERA_BUNDLE_IDENTIFIER}.systemextension)
configure_file(${PROJECT_SOURCE_DIR}/camera/Info.plist.in ${camera_bundle}/Contents/Info.plist @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/camera/OstrelCamera.entitlements.in ${apple_out}/OstrelCamera.entitlements @ONLY)
add_executable(OstrelCamera
  ${PROJECT_SOURCE_DIR}/camera/OstrelCamera.cpp ${PROJECT_SOURCE_DIR}/camera/OstrelProvider.cpp
  ${PROJECT_SOURCE_DIR}/camera/OstrelStream.cpp
  ${PROJECT_SOURCE_DIR}/camera/macos/OstrelCameraSources.mm ${PROJECT_SOURCE_DIR}/camera/macos/ProcessServices.mm
  ${PROJECT_SOURCE_DIR}/camera/macos/CameraExtension.mm)
ostrel_apple_defaults(OstrelCamera)
target_include_directories(OstrelCamera PRIVATE ${PROJECT_SOURCE_DIR}/camera ${PROJECT_SOURCE_DIR}/camera/macos)
target_link_libraries(OstrelCamera PRIVATE OstrelShared)
ostrel_link_frameworks(OstrelCamera Foundation CoreFoundation CoreMedia CoreMediaIO CoreVideo Security IOSurface)
set_target_properties(OstrelCamera PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${camera_bundle}/Contents/MacOS)
ostrel_apple_sign(OstrelCamera ${camera_bundle} ENTITLEMENTS ${apple_out}/OstrelCamera.entitlements)

# ---- OstrelAudio, the audio server plug-in ----------------------------------------
configure_file(${PROJECT_SOURCE_DIR}/audio/Info.plist.in ${apple_out}/OstrelAudio.Info.plist @ONLY)
add_library(OstrelAudio MODULE ${PROJECT_SOURCE_DIR}/audio/OstrelAudioFactory.cpp
                               ${PROJECT_SOURCE_DIR}/audio/MakeDriver.cpp ${PROJECT_SOURCE_DIR}/audio/Loopback.cpp)
ostrel_apple_defaults(OstrelAudio)
target_include_directories(OstrelAudio PRIVATE ${PROJECT_SOURCE_DIR}/audio)
target_link_libraries(OstrelAudio PRIVATE OstrelShared libASPL)
ostrel_link_frameworks(OstrelAudio CoreFoundation CoreAudio)
set_target_properties(OstrelAudio PROPERTIES BUNDLE TRUE BUNDLE_EXTENSION driver
  MACOSX_BUNDLE_INFO_PLIST ${apple_out}/OstrelAudio.Info.plist
  LIBRARY_OUTPUT_DIRECTORY ${apple_out} CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
ostrel_apple_sign(OstrelAudio ${apple_out}/OstrelAudio.driver)

# ---- OstrelCameraActivation, the Node-API addon -----------------------------------
add_library(OstrelCameraActivation MODULE
  ${PROJECT_SOURCE_DIR}/activation/src/OstrelCameraActivation.cpp
  ${PROJECT_SOURCE_DIR}/activation/src/OstrelActivation.cpp
  ${PROJECT_SOURCE_DIR}/activation/src/PendingRequest.cpp
  ${PROJECT_SOURCE_DIR}/activation/src/ResultMessage.cpp
  ${PROJECT_SOURCE_DIR}/activation/macos/OstrelActivationDelegate.mm)
ostrel_apple_defaults(OstrelCameraActivation)
target_include_directories(OstrelCameraActivation PRIVATE ${PROJECT_SOURCE_DIR}/activation/src
                                                          ${OSTREL_NODE_API_INCLUDE_DIR})
target_compile_definitions(OstrelCameraActivation PRIVATE NAPI_VERSION=8)
target_link_libraries(OstrelCameraActivation PRIVATE OstrelShared)
ostrel_link_frameworks(OstrelCameraActivation Foundation SystemExtensions)
# The Node-API functions come from the host's runtime when it loads the addon.
target_link_options(OstrelCameraActivation PRIVATE -undefined dynamic_lookup)
set_target_properties(OstrelCameraActivation PROPERTIES PREFIX "" SUFFIX ".node"
  LIBRARY_OUTPUT_DIRECTORY ${apple_out} CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
ostrel_apple_sign(OstrelCameraActivation $<TARGET_FILE:OstrelCameraActivation>)

# ---- Ostrel.app, the host application's layout ------------------------------------
# A host ships the bridge, the addon and the camera extension inside its own
# bundle; this assembles the same layout around the bridge so that the
# pieces can be tried together. Inner pieces are signed first, the
# application last, with the entitlement to install system extensions.
set(app ${apple_out}/Ostrel.app)
set(app_identity "${OSTREL_CODESIGN_IDENTITY}")
if(app_identity STREQUAL "")
  set(app_identity "-")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/OstrelApp.Info.plist.in ${app}/Contents/Info.plist @ONLY)
add_custom_target(OstrelApp ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${app}/Contents/MacOS ${app}/Contents/Resources
          ${app}/Contents/Library/SystemExtensions
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:OstrelRelay> ${app}/Contents/MacOS/OstrelRelay
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:OstrelCameraActivation> ${app}/Contents/Resources/
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${app}/Contents/Library/SystemExtensions/${OSTREL_CAMERA_BUNDLE_IDENTIFIER}.systemextension
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${camera_bundle}
          ${app}/Contents/Library/SystemExtensions/${OSTREL_CAMERA_BUNDLE_IDENTIFIER}.systemextension
  COMMAND codesign --force --timestamp --options runtime --sign "${app_identity}" --entitlements ${PROJECT_SOURCE_DIR}/cmake/OstrelApp.entitlements ${app}
  COMMENT "Assembling and signing ${app}"
  VERBATIM)
add_dependencies(OstrelApp OstrelRelay OstrelCamera OstrelCameraActivation)
