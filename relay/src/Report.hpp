// The bridge's only output: one compact JSON object per line on standard
// output, flushed as soon as its line feed is written.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace ostrel::relay {

// Members keep the order they are written in, so a status result reads
// "camera" then "microphone" and an acknowledgement "ack" then "accepted".
using ReportObject = nlohmann::ordered_json;

// The line for `object`: compact JSON without spaces, then one line feed.
std::string reportLine(const ReportObject& object);

// Writes a line made by reportLine through the process's buffered standard
// output and flushes it. Main thread only.
void report(std::string_view line);

// Where a command writes its report lines: `report` in the bridge, a
// recorder in tests. Lines are built before they are handed over, so a run
// can build its acknowledgement lines once and write them without allocating.
using Reporter = std::function<void(std::string_view line)>;

} // namespace ostrel::relay
