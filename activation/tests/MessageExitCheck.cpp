// Linked into the counting build of the module only: at exit, a result
// message that was never freed turns into a failing exit status that the
// Node suites see.
#include "ResultMessage.hpp"

#include <cstdio>
#include <unistd.h>

namespace {

struct ExitCheck {
    ~ExitCheck() {
        const long leaked = ostrel::activation::ResultMessage::live();
        if (leaked == 0)
            return;
        std::fprintf(stderr, "OstrelCameraActivation: %ld result messages not freed\n", leaked);
        std::fflush(stderr);
        _exit(70);
    }
} exitCheck;

} // namespace
