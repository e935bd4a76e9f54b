// A program of the build run as a child process by a test: standard output
// through a pipe, standard error into a file, extra environment settings.
// The child gets its own process group, killed with the object, so a failing
// test leaves nothing behind; reads give up after a deadline instead of
// hanging.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ostrel::tools::test {

// A scratch folder, removed with the object.
class Scratch {
public:
    Scratch() {
        // mkdtemp replaces the six X's in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ostrel-tools-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    // Declare a Scratch before the ChildProcess that writes into it: locals are destroyed in
    // reverse order, so the child is killed before its folder goes.
    ~Scratch() { std::filesystem::remove_all(path); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string path;
};

class ChildProcess {
public:
    // The limit for one wait for output, not for the child's whole run: each readSome() call
    // starts it afresh.
    static constexpr auto deadline = std::chrono::seconds(60);

    // `settings` come before this process's own; a setting named in
    // `withoutSettings` is not handed on.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& errorPath, const std::vector<std::string>& settings = {},
                 const std::vector<std::string>& withoutSettings = {})
        : errorPath(errorPath) {
        int output[2];
        // Close-on-exec keeps both original descriptors out of the child; the copy that dup2 makes
        // as its standard output stays open there.
        if (::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Group 0 means a new group whose id is the child's own pid, which is what lets the
        // destructor kill by -pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

        // Owns the text that argv points into, so it must not grow or change once the pointers are
        // taken.
        std::vector<std::string> texts{program};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& text : texts)
            argv.push_back(text.data());
        argv.push_back(nullptr);
        // The given settings go first, so that a lookup taking the first match, as glibc's getenv
        // does, finds them ahead of an inherited setting of the same name.
        std::vector<std::string> environment(settings);
        for (char** setting = environ; *setting != nullptr; ++setting) {
            const std::string_view text(*setting);
            const bool left =
                std::any_of(withoutSettings.begin(), withoutSettings.end(),
                            [&](const std::string& name) { return text.starts_with(name + "="); });
            if (!left)
                environment.emplace_back(*setting);
        }
        std::vector<char*> envp;
        for (auto& setting : environment)
            envp.push_back(setting.data());
        envp.push_back(nullptr);

        const int status = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        // The parent's own write end is closed just below as well: a pipe reports its end only
        // when no write end is left open, and readAll() would otherwise run into the deadline.
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(output[1]);
        readEnd = output[0];
        if (status != 0)
            throw std::runtime_error("posix_spawn " + program);
    }
    // pid stays above 0 only until wait() has reaped the child, so a finished child is not
    // signalled again. The negative pid reaches the whole group, and waitpid leaves no zombie.
    ~ChildProcess() {
        ::close(readEnd);
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Everything the child writes until it closes its output.
    std::vector<std::uint8_t> readAll() {
        // Starts empty: bytes that readLine() already holds in `buffered` are not part of the
        // result.
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[1 << 16];
        while (const auto got = readSome(chunk, sizeof(chunk)))
            bytes.insert(bytes.end(), chunk, chunk + *got);
        return bytes;
    }
    // The next line of output without its newline; nothing at its end.
    std::optional<std::string> readLine() {
        // A read may bring several lines or part of one. From "a\nb" the first call returns "a"
        // and keeps "b" for the next; text with no newline at the end of output is not returned.
        for (;;) {
            if (const auto newline = buffered.find('\n'); newline != std::string::npos) {
                std::string line = buffered.substr(0, newline);
                buffered.erase(0, newline + 1);
                return line;
            }
            char chunk[4096];
            const auto got = readSome(chunk, sizeof(chunk));
            if (!got)
                return std::nullopt;
            buffered.append(chunk, *got);
        }
    }
    // Goes to the child alone, unlike the destructor's kill, which takes its group.
    void signal(int number) { ::kill(pid, number); }
    // The exit status, or 128 + the signal that ended the child.
    int wait() {
        // Has no deadline, so read the output to its end first: a child blocked on a full pipe
        // would never exit. A child ended by SIGKILL, signal 9, gives 137.
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Reads the file as it stands now, so the text is complete only after wait().
    std::string errors() const {
        std::ifstream file(errorPath);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

private:
    std::optional<std::size_t> readSome(void* into, std::size_t size) {
        // Fixed once, before the loop, so that interrupted calls retry with the time that is left
        // and not with a full deadline.
        const auto giveUp = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                giveUp - std::chrono::steady_clock::now());
            pollfd poller{readEnd, POLLIN, 0};
            // Clamped at 0 because poll takes a negative timeout as no limit.
            const int ready = ::poll(&poller, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                throw std::runtime_error("child output timed out");
            const ssize_t got = ::read(readEnd, into, size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return std::nullopt;
            return static_cast<std::size_t>(got);
        }
    }

    std::string errorPath;
    pid_t pid = -1;
    int readEnd = -1;
    std::string buffered;
};

} // namespace ostrel::tools::test
