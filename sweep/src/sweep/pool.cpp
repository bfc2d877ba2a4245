/*
 * Runs jobs as child processes, up to a given number at once, from a single loop that starts them,
 * waits and collects their exit statuses. Signals are read from a descriptor that poll watches, so
 * the end of a child or a request to stop wakes the loop. After a stop signal no further job
 * starts, and the loop drains those still running. The PoolEvents callbacks run inside this loop,
 * so a slow one delays everything else.
 */
#include "sweep/pool.hpp"

#include "process/child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qorv::sweep {

namespace {

// The longest single wait in poll, in milliseconds, so events.tick keeps being called while no
// signal comes.
constexpr int k_tick_ms = 250;

// Blocks the signals the pool reads for as long as it lives, and reads them.
class SignalReader {
public:
    // The signals are blocked before the descriptor is opened: unblocked, they would take their
    // usual action instead of waiting to be read.
    SignalReader() {
        sigemptyset(&set_);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set_, s);
        ::sigprocmask(SIG_BLOCK, &set_, &original_);
        // An ignored SIGCHLD would reap the children before they could be
        // waited for.
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGCHLD, &default_action, &original_chld_);
        fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    // The mask goes back last, so a signal still pending meets the original SIGCHLD action.
    ~SignalReader() {
        if (fd_ >= 0) ::close(fd_);
        ::sigaction(SIGCHLD, &original_chld_, nullptr);
        ::sigprocmask(SIG_SETMASK, &original_, nullptr);
    }
    SignalReader(const SignalReader&) = delete;
    SignalReader& operator=(const SignalReader&) = delete;

    int fd() const noexcept { return fd_; }

    // The stop signals that arrived (SIGCHLD only wakes the caller).
    std::vector<int> read_stops() {
        std::vector<int> stops;
        signalfd_siginfo info{};
        // The descriptor does not block, so the read fails once the queue is empty and the loop
        // ends.
        while (::read(fd_, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo != SIGCHLD) stops.push_back(static_cast<int>(info.ssi_signo));
        }
        return stops;
    }

private:
    sigset_t set_{}, original_{};
    struct sigaction original_chld_ {};
    int fd_ = -1;
};

}  // namespace

Result<PoolResult> run_pool(const std::vector<PoolJob>& jobs, std::size_t parallel, int output_fd,
                            const PoolEvents& events) {
    SignalReader signals;
    if (signals.fd() < 0) return unexpected(std::string(std::strerror(errno)));
    // With 0 no job could start and the loop would never finish.
    if (parallel == 0) parallel = 1;

    std::map<pid_t, std::size_t> running;  // process id -> job
    std::size_t next = 0;
    PoolResult result;
    while (true) {
        while (result.stop_signal == 0 && next < jobs.size() && running.size() < parallel) {
            const std::size_t job = next++;
            const PoolJob& what = jobs[job];
            Result<pid_t> pid = what.call ? process::spawn_call({what.call, output_fd, true, SIGTERM})
                                          : process::spawn({what.argv, output_fd, true, SIGTERM});
            events.started(job);
            if (!pid) {
                // A wait status that decodes to exit code 127, the shell's code for a command not
                // found. `started` has already been called, so the two events stay paired.
                events.ended(job, 127 << 8);
                continue;
            }
            running.emplace(*pid, job);
        }
        events.tick();
        if (running.empty() && (result.stop_signal != 0 || next == jobs.size())) break;

        pollfd fd{signals.fd(), POLLIN, 0};
        if (::poll(&fd, 1, k_tick_ms) < 0 && errno != EINTR) return unexpected(std::string(std::strerror(errno)));
        for (const int s : signals.read_stops()) {
            const bool again = result.stop_signal != 0;
            if (!again) result.stop_signal = s;
            events.stopping(s, again);
            // A negative id signals the whole process group, so the child's own children are
            // reached too. The first stop sends SIGTERM, any later one SIGKILL.
            for (const auto& [pid, job] : running) ::kill(-pid, again ? SIGKILL : SIGTERM);
        }
        // Pending SIGCHLDs merge into one, so every running child is asked, without waiting.
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (::waitpid(it->first, &status, WNOHANG) == it->first) {
                events.ended(it->second, status);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    result.not_started = jobs.size() - next;
    return result;
}

}  // namespace qorv::sweep
