// An extension whose connection to the machine's service outlives its
// process: a child it leaves behind holds the connection until someone
// opens and closes the named pipe <root>/release. It sends one "echo" event
// once the connection is open and the child is there.
#include <OstrelPlatformService/MachineConnection.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
    const char* root = std::getenv("OSTREL_PLATFORM_ROOT");
    // The connection opens before the child is made, so the child holds it.
    if (root == nullptr ||
        !ostrel::platform::service::machineRequest(ostrel::platform::service::protocol::common::ping).ok())
        return 2;
    const std::string release = std::string(root) + "/release";
    ::mkfifo(release.c_str(), 0600);
    if (::fork() == 0) {
        const int pipe = ::open(release.c_str(), O_RDONLY);
        char ignored;
        while (::read(pipe, &ignored, 1) > 0) {
        }
        ::_exit(0);
    }
    // Tells whoever listens for "echo" events that all is in place.
    if (!ostrel::platform::service::machineRequest(ostrel::platform::service::protocol::common::echo,
                                                   {{"events", 1}})
             .ok())
        return 2;
    for (;;)
        ::pause();
}
