# The addon against a fake Node-API host: runs under both sanitizers, and the
# main queue and the JavaScript thread are different threads as in Node.
ostrel_add_test(ActivationTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/FakeNodeHost.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ActivationTests.cpp
    ${activation_sources}
  LIBRARIES SystemExtensions Dispatch OstrelPlatformCore OstrelShared
  LABELS concurrency)
target_include_directories(ActivationTests PRIVATE ${NODE_API_INCLUDE_DIR} ${CMAKE_CURRENT_LIST_DIR}/../src)
target_compile_definitions(ActivationTests PRIVATE NAPI_VERSION=8)

# The built module in the machine's Node.js. Node is not built with the
# sanitizers, so their builds leave these suites to ActivationTests.
find_program(NODE_EXECUTABLE NAMES node nodejs)
if(NODE_EXECUTABLE AND OSTREL_SANITIZE STREQUAL "")
  file(GLOB activation_node_suites CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.js)
  add_test(NAME ActivationNodeTests COMMAND ${NODE_EXECUTABLE} --test ${activation_node_suites})
  set_tests_properties(ActivationNodeTests PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "OSTREL_ACTIVATION_MODULE=$<TARGET_FILE:OstrelCameraActivation>;OSTREL_ACTIVATION_COUNTING_MODULE=$<TARGET_FILE:OstrelCameraActivationCounting>;OSTREL_PLATFORM_MAIN_QUEUE=thread")
endif()
