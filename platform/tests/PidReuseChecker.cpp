// Gives a pid to a second process while a code object of the first one
// lives, for real: run as the first process of a pid namespace of its own,
// with that namespace's /proc (unshare --pid --fork --mount-proc), where the
// next pid can be chosen. It runs the signed program it is given, makes its
// code object, ends it and at once runs the same program again at the same
// pid (within the same clock tick, as a rule), then prints one line per
// check, "<check> <status>":
//   reused  1 when the second process got the first one's pid
//   ended   the first process's code object, now that its pid is another's
//   second  a new code object for that pid: the second process, valid
// Usage: PidReuseChecker <machine root> <signed program>
#include "GuestCode.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct Program {
    pid_t pid = -1;
    int input = -1;
    FILE* output = nullptr;
};

// Runs `path` with pipes on its standard input and output, and waits for
// its "ready".
Program start(const char* path) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(path), nullptr};
    char* environment[] = {nullptr};
    Program program;
    if (posix_spawn(&program.pid, path, &actions, nullptr, argv, environment) != 0)
        program.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    program.input = input[1];
    program.output = fdopen(output[0], "r");
    char line[64] = {};
    if (program.pid < 0 || std::fgets(line, sizeof line, program.output) == nullptr ||
        std::string(line) != "ready\n")
        program.pid = -1;
    return program;
}

// Closes its input, which ends it, and reaps it.
void end(Program& program) {
    close(program.input);
    std::fclose(program.output);
    int status = 0;
    waitpid(program.pid, &status, 0);
}

OSStatus checkNew(pid_t pid) {
    OSStatus status = errSecSuccess;
    SecCodeRef code = ostrel::platform::testsupport::copyGuestCode(pid, status);
    if (code == nullptr)
        return status;
    status = SecCodeCheckValidity(code, kSecCSDefaultFlags, nullptr);
    CFRelease(code);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: PidReuseChecker <machine root> <signed program>\n");
        return 2;
    }
    // As the namespace's first process, its end ends all that runs in it.
    if (getpid() != 1) {
        std::fprintf(stderr, "PidReuseChecker: not the first process of a pid namespace\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setenv("OSTREL_PLATFORM_ROOT", argv[1], 1);
    Program first = start(argv[2]);
    if (first.pid < 0)
        return 1;
    OSStatus status = errSecSuccess;
    SecCodeRef code = ostrel::platform::testsupport::copyGuestCode(first.pid, status);
    if (code == nullptr) {
        std::printf("code %d\n", static_cast<int>(status));
        return 1;
    }
    end(first);
    // The namespace's next pid follows the one last given.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << first.pid - 1 << std::flush;
    Program second = start(argv[2]);
    std::printf("reused %d\n", second.pid == first.pid ? 1 : 0);
    if (second.pid > 0) {
        std::printf("ended %d\n", static_cast<int>(SecCodeCheckValidity(code, kSecCSDefaultFlags, nullptr)));
        std::printf("second %d\n", static_cast<int>(checkNew(second.pid)));
        end(second);
    }
    CFRelease(code);
    return 0;
}
