# Ostrel.app, the host application as the platform sees it: the bridge and
# the camera extension at the places the platform expects them.
#
#   Ostrel.app/Contents/Info.plist
#   Ostrel.app/Contents/MacOS/OstrelRelay
#   Ostrel.app/Contents/Library/SystemExtensions/<camera identifier>.systemextension/
#
# Both are copied byte for byte after they were signed, so their signatures
# (which travel in the files) hold in the application too. A process that is
# not the application's own program (the host in Node.js) names it with the
# platform setting OSTREL_PLATFORM_MAIN_BUNDLE=<path to Ostrel.app>.
include_guard(GLOBAL)

if(NOT TARGET OstrelRelay OR NOT TARGET OstrelCamera)
  return()
endif()

set(OSTREL_APP_BUNDLE ${CMAKE_BINARY_DIR}/Ostrel.app CACHE INTERNAL "The host application bundle")
set(OSTREL_APP_BUNDLE_IDENTIFIER "${OSTREL_PRODUCT_IDENTIFIER_PREFIX}.app")
configure_file(${CMAKE_CURRENT_LIST_DIR}/OstrelApp.Info.plist.in ${OSTREL_APP_BUNDLE}/Contents/Info.plist @ONLY)

get_filename_component(camera_bundle_name ${OSTREL_CAMERA_BUNDLE} NAME)
set(app_extension ${OSTREL_APP_BUNDLE}/Contents/Library/SystemExtensions/${camera_bundle_name})
add_custom_target(OstrelApp ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OSTREL_APP_BUNDLE}/Contents/MacOS
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:OstrelRelay> ${OSTREL_APP_BUNDLE}/Contents/MacOS/OstrelRelay
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${app_extension}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${OSTREL_CAMERA_BUNDLE} ${app_extension}
  COMMENT "Assembling ${OSTREL_APP_BUNDLE}"
  VERBATIM)
add_dependencies(OstrelApp OstrelRelay OstrelCamera)
