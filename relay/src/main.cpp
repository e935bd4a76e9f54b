// OstrelRelay: the media bridge the host application starts as a child
// process. One command word; everything it tells goes out as JSON lines on
// standard output and its exit code.
#include "Report.hpp"
#include "StatusCommand.hpp"
#include "StreamCommand.hpp"

#include <string_view>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace ostrel::relay;
    // Exactly one word counts; matching is exact and case-sensitive, so a
    // word that is not UTF-8 matches nothing.
    const std::string_view command = argc == 2 ? std::string_view(argv[1]) : std::string_view();
    if (command == "status")
        return statusCommand(report);
    if (command == "stream")
        return streamCommand(STDIN_FILENO, report);
    report(reportLine({{"error", "Unknown device command"}}));
    return 1;
}
