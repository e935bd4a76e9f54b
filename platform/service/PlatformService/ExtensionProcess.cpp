#include "ExtensionProcess.hpp"

#include <asio/post.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace ostrel::platform::service {
namespace {

int openProcessDescriptor(int pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int exitStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Everything the child needs is made before fork: after it, in a process
// with other threads, only async-signal-safe calls are allowed.
int spawn(const std::filesystem::path& executable, const std::vector<std::string>& environment,
          const std::filesystem::path& output) {
    std::vector<char*> argv{const_cast<char*>(executable.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& setting : environment)
        envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    // Until the child has its own program, a signal sent to it (a stop right
    // after the launch) would run the service's handler there, which shares
    // the service's wake-up pipe and so would end the service instead. The
    // child therefore starts with every signal blocked and the default action
    // for each before it takes any.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int number = 1; number < NSIG; ++number)
            ::sigaction(number, &byDefault, nullptr);
        // The extension ends with the service however the service ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (in >= 0)
            ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    return pid;
}

} // namespace

ExtensionProcess::ExtensionProcess(asio::io_context& loop, std::filesystem::path executable,
                                   std::vector<std::string> environment, std::filesystem::path output,
                                   ExtensionProcessEvents events, LauncherClock& clock)
    : loop_(loop), executable_(std::move(executable)), environment_(std::move(environment)),
      output_(std::move(output)), events_(std::move(events)), exit_(loop), restart_(clock.timer(loop)),
      stable_(clock.timer(loop)), kill_(clock.timer(loop)) {}

ExtensionProcess::~ExtensionProcess() {
    // Whoever listened is going too.
    events_ = {};
    stopped_ = {};
    stopNow();
}

void ExtensionProcess::start() {
    stopping_ = false;
    launch(std::chrono::milliseconds(0));
}

void ExtensionProcess::launch(std::chrono::milliseconds delay) {
    const int pid = spawn(executable_, environment_, output_);
    if (pid < 0) {
        reaped(127 << 8);
        return;
    }
    pid_ = pid;
    ++launches_;
    exit_.assign(openProcessDescriptor(pid));
    watch();
    stable_->wait(stableUptime, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->crashes_ == 0)
            return;
        const bool wasCrashed = self->crashed();
        self->crashes_ = 0;
        if (wasCrashed && self->events_.crashedChanged)
            self->events_.crashedChanged();
    });
    if (events_.launched)
        events_.launched(pid, launches_, delay);
}

void ExtensionProcess::watch() {
    exit_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [weak = weak_from_this()](const std::error_code& error) {
                         auto self = weak.lock();
                         if (error || !self || self->pid_ == 0)
                             return;
                         int status = 0;
                         if (::waitpid(self->pid_, &status, WNOHANG) != self->pid_)
                             return self->watch();
                         self->reaped(status);
                     });
}

void ExtensionProcess::reaped(int status) {
    const int pid = pid_;
    pid_ = 0;
    std::error_code ignored;
    exit_.close(ignored);
    stable_->cancel();
    kill_->cancel();
    if (events_.ended && pid != 0)
        events_.ended(pid, exitStatus(status), stopping_);
    if (stopping_) {
        if (auto done = std::exchange(stopped_, {}))
            done();
        return;
    }
    scheduleRestart();
}

void ExtensionProcess::scheduleRestart() {
    const bool wasCrashed = crashed();
    ++crashes_;
    if (crashed() != wasCrashed && events_.crashedChanged)
        events_.crashedChanged();
    const auto delay = std::min(longestRestartDelay, firstRestartDelay * (1u << std::min(crashes_ - 1, 16u)));
    restart_->wait(delay, [weak = weak_from_this(), delay] {
        auto self = weak.lock();
        if (self && !self->stopping_)
            self->launch(delay);
    });
}

void ExtensionProcess::stop(std::function<void()> done) {
    stopping_ = true;
    restart_->cancel();
    if (pid_ == 0) {
        asio::post(loop_, std::move(done));
        return;
    }
    stopped_ = std::move(done);
    ::kill(pid_, SIGTERM);
    kill_->wait(std::chrono::seconds(5), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->pid_ != 0)
            ::kill(self->pid_, SIGKILL);
    });
}

void ExtensionProcess::stopNow() {
    stopping_ = true;
    restart_->cancel();
    stable_->cancel();
    kill_->cancel();
    if (pid_ == 0)
        return;
    ::kill(pid_, SIGTERM);
    pollfd ended{exit_.native_handle(), POLLIN, 0};
    if (::poll(&ended, 1, 5000) <= 0)
        ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    const int pid = std::exchange(pid_, 0);
    std::error_code ignored;
    exit_.close(ignored);
    // A stop() that was waiting is dropped, not finished: what it would do
    // next (forget the extension, install another version) has no place in
    // the service's end, and its owner may be walking its extensions now.
    stopped_ = {};
    if (events_.ended)
        events_.ended(pid, exitStatus(status), true);
}

} // namespace ostrel::platform::service
