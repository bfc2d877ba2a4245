#include "process/stop_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace qorv::desktop {

namespace {

constexpr std::array<int, 3> stop_signals{SIGINT, SIGTERM, SIGHUP};

// What the handler touches. A handler has no other way to reach its owner;
// the pipe's end is set before the handlers go in.
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use lock-free atomics");
std::atomic<int> first_signal{0};
std::atomic<int> pipe_write{-1};

constexpr std::string_view again_text(int signal) {
    switch (signal) {
        case SIGINT: return "[qorv-desktop] SIGINT received again \u2014 exiting at once\n";
        case SIGTERM: return "[qorv-desktop] SIGTERM received again \u2014 exiting at once\n";
        default: return "[qorv-desktop] SIGHUP received again \u2014 exiting at once\n";
    }
}

// Only async-signal-safe calls: it may interrupt any thread anywhere.
extern "C" void on_stop_signal(int signal) {
    int none = 0;
    if (!first_signal.compare_exchange_strong(none, signal)) {
        const std::string_view text = again_text(signal);
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        ::_exit(128 + signal);
    }
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!::write(pipe_write.load(), &number, 1);
    errno = saved;
}

}  // namespace

std::string_view stop_signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

Result<StopSignals> StopSignals::install(std::function<void(int signal)> on_first) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
    pipe_write.store(fds[1]);

    sigset_t stop_set;
    sigemptyset(&stop_set);
    for (int s : stop_signals) sigaddset(&stop_set, s);
    ::pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    StopSignals signals;
    signals.wake_fd_ = fds[1];
    signals.watcher_ = std::jthread([read_fd = fds[0], on_first = std::move(on_first), stop_set] {
        ::pthread_setname_np(::pthread_self(), "signal-watch");
        // One thread of the shell's own that takes the signals for sure.
        ::pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr);
        unsigned char number = 0;
        for (;;) {
            const ssize_t n = ::read(read_fd, &number, 1);
            if (n < 0 && errno == EINTR) continue;
            // 0 is no signal: the owner's way to end the watcher.
            if (n <= 0 || number == 0) break;
            on_first(number);
        }
        ::close(read_fd);
    });

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int s : stop_signals) sigaddset(&action.sa_mask, s);
    // The toolkit's and the sockets' calls carry on where a signal cut in.
    action.sa_flags = SA_RESTART;
    for (int s : stop_signals) ::sigaction(s, &action, nullptr);
    return signals;
}

StopSignals::StopSignals(StopSignals&& other) noexcept
    : wake_fd_(std::exchange(other.wake_fd_, -1)), watcher_(std::move(other.watcher_)) {}

StopSignals::~StopSignals() {
    if (wake_fd_ < 0) return;
    for (int s : stop_signals) ::signal(s, SIG_DFL);
    const unsigned char end = 0;
    (void)!::write(wake_fd_, &end, 1);
    if (watcher_.joinable()) watcher_.join();
    pipe_write.store(-1);
    ::close(wake_fd_);
}

}  // namespace qorv::desktop
