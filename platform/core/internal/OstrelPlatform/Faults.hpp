// Statuses that tests inject into platform calls: a framework library asks
// before doing the work of any call whose status a deliverable checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::platform {

// The status injected for this call (and selector), or 0 to run it normally.
// Cheap when no fault is injected. Any thread.
std::int32_t injectedStatus(std::string_view call, std::string_view selector = {});

// Makes `call` fail, as testing::injectStatus does, without first reading the
// world's setting: the world adds the faults its setting names through it
// while it loads.
void addFault(const std::string& call, std::int32_t status, int afterCalls, int times);

} // namespace ostrel::platform
