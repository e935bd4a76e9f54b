# libASPL's stand-in: the kit an audio server plug-in builds its object tree
# with. A shared library here so that a plug-in and the tests that inspect it
# share one copy.
ostrel_platform_library(aspl
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Dispatcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Driver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MuteControl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Object.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Plugin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PropertyValue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RequestHandlers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Storage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tracer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VolumeControl.cpp
  LIBRARIES CoreFoundation OstrelPlatformCore)
