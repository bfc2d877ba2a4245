#include "process/child.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qorv::process {

namespace {

[[noreturn]] void report_and_exit(int error_fd) {
    const int error = errno;
    (void)!::write(error_fd, &error, sizeof error);
    ::_exit(127);
}

// The child as the caller asked for it: no signal handled, ignored or
// blocked, in a group of its own, told when its parent ends, standard input
// on the null device and the output where asked. Only async-signal-safe
// calls: everything else was made before the fork.
void prepare(bool own_process_group, int parent_death_signal, pid_t parent, int error_fd, int out_fd, int err_fd) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (own_process_group && ::setpgid(0, 0) != 0) report_and_exit(error_fd);
    if (parent_death_signal != 0) {
        ::prctl(PR_SET_PDEATHSIG, parent_death_signal);
        // Gone already: the signal would never come.
        if (::getppid() != parent) ::_exit(127);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) report_and_exit(error_fd);
    const int output = out_fd >= 0 ? out_fd : null_fd;
    if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(err_fd >= 0 ? err_fd : output, STDERR_FILENO) < 0) {
        report_and_exit(error_fd);
    }
}

[[noreturn]] void become(const ChildSpec& spec, char* const* argv, pid_t parent, int error_fd, int out_fd,
                         int err_fd) {
    prepare(spec.own_process_group, spec.parent_death_signal, parent, error_fd, out_fd, err_fd);
    ::execvp(argv[0], argv);
    report_and_exit(error_fd);
}

// Waits for the child's word on the pipe: end of file once it is what was
// asked (the pipe's write end closed by exec, or by the child itself), the
// error number if it could not become that.
Result<pid_t> await_start(pid_t pid, int fork_error, int read_fd) {
    if (pid < 0) {
        ::close(read_fd);
        return unexpected(std::string(std::strerror(fork_error)));
    }
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(read_fd, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(read_fd);
    if (n == sizeof error) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return unexpected(std::string(std::strerror(error)));
    }
    return pid;
}

// Standard error goes to `err_fd`, or with standard output when it is -1.
Result<pid_t> start(const ChildSpec& spec, int out_fd, int err_fd) {
    if (spec.argv.empty()) return unexpected(std::string(std::strerror(EINVAL)));
    std::vector<char*> argv;
    for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) become(spec, argv.data(), parent, fds[1], out_fd, err_fd);
    const int fork_error = errno;
    ::close(fds[1]);
    return await_start(pid, fork_error, fds[0]);
}

}  // namespace

Result<pid_t> spawn(const ChildSpec& spec) { return start(spec, spec.output_fd, -1); }

Result<pid_t> spawn_call(const CallSpec& spec) {
    if (!spec.body) return unexpected(std::string(std::strerror(EINVAL)));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
    // What is buffered now would be written twice: by the caller and by the child.
    std::fflush(nullptr);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        prepare(spec.own_process_group, spec.parent_death_signal, parent, fds[1], spec.output_fd, -1);
        // Nothing of the caller's stays open: no exec closes its descriptors
        // here, and a child holding, say, a lock or a pipe of the caller's
        // would keep it past the caller. The pipe's end goes too, which tells
        // the caller the child is ready.
        if (::close_range(3, ~0U, 0) != 0) {
            for (long fd = 3; fd < open_max; ++fd) ::close(static_cast<int>(fd));
        }
        int status = 70;
        try {
            status = spec.body();
        } catch (...) {
        }
        std::fflush(nullptr);
        // Not exit(): the caller's exit handlers and static objects are not the child's to run.
        ::_exit(status);
    }
    const int fork_error = errno;
    ::close(fds[1]);
    return await_start(pid, fork_error, fds[0]);
}

Result<Captured> run_captured(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(out[0]);
        ::close(out[1]);
        return unexpected(std::string(std::strerror(error)));
    }
    const ChildSpec spec{argv, out[1], false, SIGTERM};
    Result<pid_t> pid = start(spec, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    if (!pid) {
        ::close(out[0]);
        ::close(err[0]);
        return unexpected(pid.error());
    }
    Captured captured;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&captured.out, &captured.err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (const pollfd& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    while (::waitpid(*pid, &captured.wait_status, 0) < 0 && errno == EINTR) {
    }
    return captured;
}

std::string describe_wait_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        const char* abbrev = ::sigabbrev_np(WTERMSIG(wait_status));
        return abbrev != nullptr ? fmt::format("killed by SIG{}", abbrev)
                                 : fmt::format("killed by signal {}", WTERMSIG(wait_status));
    }
    return fmt::format("exit status {}", WEXITSTATUS(wait_status));
}

}  // namespace qorv::process
