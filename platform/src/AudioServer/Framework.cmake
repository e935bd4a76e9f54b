# The simulated audio server: loads audio server plug-in bundles like the real
# one and runs their devices' I/O. A library for tests and the simulated
# machine, and a small program that loads a bundle or plug-in folder and
# prints what it publishes.
ostrel_platform_library(AudioServer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AudioServer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlugIn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlugInBundle.cpp
  LIBRARIES Foundation CoreFoundation OstrelPlatformCore ${CMAKE_DL_LIBS})
target_include_directories(AudioServer PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)

add_executable(OstrelAudioServer ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
ostrel_target_defaults(OstrelAudioServer)
target_link_libraries(OstrelAudioServer PRIVATE AudioServer nlohmann_json::nlohmann_json)
