# What the tests and benchmarks of a whole simulated machine share
# (MachineTestSupport.hpp): the camera's activation and a fed bridge's
# command lines, with no test framework in it so that bench/ uses it too.
add_library(OstrelMachineTestSupport INTERFACE)
target_include_directories(OstrelMachineTestSupport INTERFACE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(OstrelMachineTestSupport INTERFACE SystemExtensions Dispatch OstrelShared nlohmann_json::nlohmann_json)
