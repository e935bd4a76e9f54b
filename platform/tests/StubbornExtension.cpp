// An extension that ends only at its second SIGTERM, so that a test can hold
// a deactivation between its request to end and the process's exit. It
// never connects to the service, and says where it is by a line written to
// the named pipe <root>/stubborn: "running", then "asked to end".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
    sigset_t endings;
    ::sigemptyset(&endings);
    ::sigaddset(&endings, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &endings, nullptr);
    const char* root = std::getenv("OSTREL_PLATFORM_ROOT");
    if (root == nullptr)
        return 2;
    const int pipe = ::open((std::string(root) + "/stubborn").c_str(), O_WRONLY | O_CLOEXEC);
    if (pipe < 0)
        return 2;
    const std::string running = "running\n", askedToEnd = "asked to end\n";
    if (::write(pipe, running.data(), running.size()) != ssize_t(running.size()))
        return 2;
    int taken = 0;
    ::sigwait(&endings, &taken);
    if (::write(pipe, askedToEnd.data(), askedToEnd.size()) != ssize_t(askedToEnd.size()))
        return 2;
    ::sigwait(&endings, &taken);
    return 0;
}
