# Platform service benchmark: a small request's round trip through the
# message layer against a raw socketpair ping-pong (ServiceRoundTripBench).
add_executable(ServiceRoundTripBench ${CMAKE_CURRENT_LIST_DIR}/ServiceRoundTripBench.cpp)
ostrel_target_defaults(ServiceRoundTripBench)
target_link_libraries(ServiceRoundTripBench PRIVATE PlatformServiceClient)
add_dependencies(ServiceRoundTripBench OstrelPlatformService)
target_compile_definitions(ServiceRoundTripBench PRIVATE OSTREL_PLATFORM_SERVICE_PATH="$<TARGET_FILE:OstrelPlatformService>")
