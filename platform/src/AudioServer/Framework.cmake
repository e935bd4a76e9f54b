# The simulated audio server: loads audio server plug-in bundles like the real
# one and runs their devices' I/O. A library for tests and the simulated
# machine, and a small program that loads a bundle or plug-in folder and
# prints what it publishes.
ostrel_platform_library(AudioServer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AudioServer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MachineAudioServer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MixLog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlugIn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlugInBundle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RemoteClient.cpp
  LIBRARIES Foundation CoreFoundation OstrelPlatformCore PlatformServiceClient ${CMAKE_DL_LIBS})
target_include_directories(AudioServer PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)

add_executable(OstrelAudioServer ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
ostrel_target_defaults(OstrelAudioServer)
# The kit that plug-ins are built on is loaded with the server, so a bundle
# copied into a machine's plug-in folder, away from the build's library
# folder, finds it as the platform's plug-ins find the system's frameworks.
target_link_libraries(OstrelAudioServer PRIVATE AudioServer aspl OstrelPlatformCore PlatformInternal OstrelProgramOptions nlohmann_json::nlohmann_json)
target_link_options(OstrelAudioServer PRIVATE LINKER:--no-as-needed)
