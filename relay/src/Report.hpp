// The bridge's only output: one compact JSON object per line on standard
// output, flushed as soon as its line feed is written.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace ostrel::relay {

// The line for `object`: compact JSON without spaces, then one line feed.
std::string reportLine(const nlohmann::json& object);

// Writes the line through the process's buffered standard output and
// flushes it. Main thread only.
void report(const nlohmann::json& object);

// Where a command writes its reports: `report` in the bridge, a recorder in tests.
using Reporter = std::function<void(const nlohmann::json&)>;

} // namespace ostrel::relay
