# How the machine's programs and the system log print an OSStatus. It names
# the codes of every framework, so it stands on their floor; every framework
# library links it.
add_library(OstrelStatusText SHARED ${CMAKE_CURRENT_LIST_DIR}/StatusText.cpp)
ostrel_target_defaults(OstrelStatusText)
target_include_directories(OstrelStatusText PUBLIC ${PROJECT_SOURCE_DIR}/platform/frameworks/include)
target_link_libraries(OstrelStatusText PRIVATE PlatformInternal)
