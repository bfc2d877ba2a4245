#include "process/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qorv::desktop {

namespace {

namespace fs = std::filesystem;

// A bare name is searched on PATH here, before the child changes directory,
// so that an error can be reported the way exec would.
Result<std::string> locate_executable(const std::string& executable) {
    if (executable.empty()) return unexpected(std::string(std::strerror(ENOENT)));
    if (executable.find('/') != std::string::npos) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(executable, ec);
        if (ec) return unexpected(ec.message());
        return absolute.string();
    }
    const char* path_env = std::getenv("PATH");
    const std::string path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
    int last_error = ENOENT;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string dir = end > start ? path.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + executable;
        if (::access(candidate.c_str(), X_OK) == 0) {
            std::error_code ec;
            const fs::path absolute = fs::absolute(candidate, ec);
            return ec ? candidate : absolute.string();
        }
        if (errno == EACCES) last_error = EACCES;
        start = end + 1;
    }
    return unexpected(std::string(std::strerror(last_error)));
}

std::vector<std::string> child_environment(const std::optional<EnvVar>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (extra && entry.size() > extra->name.size() && entry.substr(0, extra->name.size()) == extra->name &&
            entry[extra->name.size()] == '=') {
            continue;
        }
        env.emplace_back(entry);
    }
    if (extra) env.push_back(extra->name + "=" + extra->value);
    return env;
}

// Everything a start needs in the spawner, made before the spawner is
// forked: a fork of a process with threads may only make async-signal-safe
// calls, so the spawner allocates nothing and serves every start from this.
// Left uninitialised: the shell lets its copy go untouched.
struct SpawnerMemory {
    // A little above what exec accepts (a quarter of the usual 8 MiB
    // stack); a larger start would fail there with the same error.
    static constexpr std::size_t request_capacity = (2u << 20) + 4096;
    static constexpr std::size_t max_texts = 32768;
    std::unique_ptr<char[]> request = std::make_unique_for_overwrite<char[]>(request_capacity);
    std::unique_ptr<char*[]> argv = std::make_unique_for_overwrite<char*[]>(max_texts + 1);
    std::unique_ptr<char*[]> envp = std::make_unique_for_overwrite<char*[]>(max_texts + 1);
};

// A request: its length, the argument and environment counts, then the
// program, the directory, the arguments and the environment, each text
// ended by a NUL.
struct RequestHead {
    std::uint32_t argc;
    std::uint32_t envc;
};

// The spawner's answer: the started program, or the error number.
struct Reply {
    pid_t pid;
    int error;
};

bool read_exactly(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, at, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_exactly(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Kept off the standard streams, where a child's redirections would land
// on it when the shell was started with one of them closed.
int above_standard_streams(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// Everything the program's process needs between fork and exec.
struct ChildSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd;
    pid_t parent;
    int error_fd;  // close-on-exec: silent once the program runs
};

[[noreturn]] void report_and_exit(int error_fd) {
    const int error = errno;
    (void)!::write(error_fd, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void become_program(const ChildSetup& s) {
    // Signals stay blocked (the spawner blocks them all) until the
    // inherited handlers are gone: one of them run here would act for the
    // shell.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    // A session of its own: no controlling terminal, and no signal aimed at
    // the shell's terminal reaches it.
    if (::setsid() < 0) report_and_exit(s.error_fd);
    // SIGTERM, which lets the engine close its recorded run, once the
    // spawner is gone. Had it gone before this call, the signal would never
    // come: the parent has changed then.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != s.parent) ::_exit(127);
    for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
        const int fd = ::open("/dev/null", O_WRONLY);
        if (fd < 0) report_and_exit(s.error_fd);
        if (fd != target) {
            if (::dup2(fd, target) < 0) report_and_exit(s.error_fd);
            ::close(fd);
        }
    }
    if (::chdir(s.cwd) != 0) report_and_exit(s.error_fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(s.program, s.argv, s.envp);
    report_and_exit(s.error_fd);
}

// The next NUL-ended text of [at, end), or nullptr when there is none.
char* next_text(char*& at, char* end) {
    char* text = at;
    char* nul = at < end ? static_cast<char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at))) : nullptr;
    if (nul == nullptr) return nullptr;
    at = nul + 1;
    return text;
}

Reply start_program(int socket, std::uint32_t length, SpawnerMemory& m, pid_t self) {
    if (length > SpawnerMemory::request_capacity) {
        // Read and dropped, so that the next request is found.
        char sink[4096];
        while (length > 0) {
            const std::uint32_t part = std::min<std::uint32_t>(length, sizeof sink);
            if (!read_exactly(socket, sink, part)) ::_exit(0);
            length -= part;
        }
        return {0, E2BIG};
    }
    if (!read_exactly(socket, m.request.get(), length)) ::_exit(0);
    RequestHead head{};
    if (length < sizeof head) return {0, EINVAL};
    std::memcpy(&head, m.request.get(), sizeof head);
    if (head.argc == 0 || head.argc > SpawnerMemory::max_texts || head.envc > SpawnerMemory::max_texts) {
        return {0, E2BIG};
    }
    char* at = m.request.get() + sizeof head;
    char* const end = m.request.get() + length;
    const char* program = next_text(at, end);
    const char* cwd = next_text(at, end);
    if (program == nullptr || cwd == nullptr) return {0, EINVAL};
    for (std::uint32_t i = 0; i < head.argc; ++i) {
        if ((m.argv[i] = next_text(at, end)) == nullptr) return {0, EINVAL};
    }
    for (std::uint32_t i = 0; i < head.envc; ++i) {
        if ((m.envp[i] = next_text(at, end)) == nullptr) return {0, EINVAL};
    }
    if (at != end) return {0, EINVAL};
    m.argv[head.argc] = nullptr;
    m.envp[head.envc] = nullptr;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {0, errno};
    const int read_fd = above_standard_streams(fds[0]);
    const int write_fd = above_standard_streams(fds[1]);
    if (read_fd < 0 || write_fd < 0) {
        const int error = errno;
        if (read_fd >= 0) ::close(read_fd);
        if (write_fd >= 0) ::close(write_fd);
        return {0, error};
    }
    // _Fork runs no handler of any library: the spawner's copies of their
    // locks may be held by threads that it does not have.
    const pid_t pid = ::_Fork();
    if (pid == 0) become_program({program, m.argv.get(), m.envp.get(), cwd, self, write_fd});
    const int fork_error = errno;
    ::close(write_fd);
    if (pid < 0) {
        ::close(read_fd);
        return {0, fork_error};
    }
    // End of file once the program runs; the error number if it does not.
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(read_fd, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(read_fd);
    if (n == sizeof error) {
        reap(pid);
        return {0, error};
    }
    return {pid, 0};
}

// The spawner's life: one start per request until the shell's end of the
// socket closes, which happens when the gate goes or the shell ends, however
// it ends. Its programs then get their SIGTERM.
[[noreturn]] void serve_starts(int socket, SpawnerMemory& m) {
    // Deaf to the terminal's Ctrl-C and hang-up, which reach the shell's
    // whole process group: the shell decides when its programs stop.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // The shell's files are not the spawner's to hold: a copy of another
    // gate's socket would keep that gate's spawner from seeing its end.
    if (socket > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(socket) - 1, 0);
    ::close_range(static_cast<unsigned>(socket) + 1, ~0u, 0);
    const pid_t self = ::getpid();
    for (;;) {
        std::uint32_t length = 0;
        if (!read_exactly(socket, &length, sizeof length)) ::_exit(0);
        const Reply reply = start_program(socket, length, m, self);
        if (!write_exactly(socket, &reply, sizeof reply)) ::_exit(0);
    }
}

// The texts as they go to exec, which ends each at its first NUL.
void append_text(std::string& request, std::string_view text) {
    request.append(text.substr(0, text.find('\0')));
    request.push_back('\0');
}

// The executable's name as the kernel knows it, without the marker that a
// replaced or deleted file gets.
std::optional<std::string> image_name_of(const std::string& pid_dir) {
    char buf[4096];
    const ssize_t n = ::readlink((pid_dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    const auto slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

// Gone, or a zombie that holds nothing any more.
bool has_ended(pid_t pid) {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
    if (f == nullptr) return true;
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string_view stat(buf, n);
    const auto paren = stat.rfind(')');
    return paren == std::string_view::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
           stat[paren + 2] == 'X';
}

}  // namespace

SpawnGate::SpawnGate() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        broken_ = std::strerror(errno);
        return;
    }
    const int shell_end = above_standard_streams(fds[0]);
    const int spawner_end = above_standard_streams(fds[1]);
    if (shell_end < 0 || spawner_end < 0) {
        broken_ = std::strerror(errno);
        if (shell_end >= 0) ::close(shell_end);
        if (spawner_end >= 0) ::close(spawner_end);
        return;
    }
    SpawnerMemory memory;
    const pid_t pid = ::fork();
    if (pid == 0) serve_starts(spawner_end, memory);
    ::close(spawner_end);
    if (pid < 0) {
        broken_ = std::strerror(errno);
        ::close(shell_end);
        return;
    }
    socket_ = shell_end;
    spawner_ = pid;
}

SpawnGate::~SpawnGate() {
    if (socket_ < 0) return;
    ::close(socket_);
    reap(spawner_);
}

Result<Child> SpawnGate::spawn(const std::string& executable, const std::vector<std::string>& args,
                               const std::string& cwd, const std::optional<EnvVar>& extra) {
    const std::lock_guard lock(mutex_);
    if (closed_) return unexpected(std::string("the desktop is stopping"));
    if (socket_ < 0) return unexpected(broken_);
    auto program = locate_executable(executable);
    if (!program) return unexpected(program.error());
    // The spawner keeps the directory it was made in; the shell's own
    // counts.
    std::error_code ec;
    const fs::path directory = fs::absolute(cwd.empty() ? "." : cwd, ec);
    if (ec) return unexpected(ec.message());
    const std::vector<std::string> env = child_environment(extra);

    std::string request(sizeof(std::uint32_t) + sizeof(RequestHead), '\0');
    append_text(request, *program);
    append_text(request, directory.string());
    append_text(request, executable);
    for (const std::string& arg : args) append_text(request, arg);
    for (const std::string& entry : env) append_text(request, entry);
    const std::size_t length = request.size() - sizeof(std::uint32_t);
    const RequestHead head{static_cast<std::uint32_t>(args.size() + 1), static_cast<std::uint32_t>(env.size())};
    if (length > SpawnerMemory::request_capacity || head.argc > SpawnerMemory::max_texts ||
        head.envc > SpawnerMemory::max_texts) {
        return unexpected(std::string(std::strerror(E2BIG)));
    }
    const auto length32 = static_cast<std::uint32_t>(length);
    std::memcpy(request.data(), &length32, sizeof length32);
    std::memcpy(request.data() + sizeof length32, &head, sizeof head);

    Reply reply{};
    if (!write_exactly(socket_, request.data(), request.size()) || !read_exactly(socket_, &reply, sizeof reply)) {
        // The spawner is gone: killed on its own, since it ends only with the gate.
        return unexpected(std::string(std::strerror(EPIPE)));
    }
    if (reply.error != 0) return unexpected(std::string(std::strerror(reply.error)));
    return Child{reply.pid};
}

void SpawnGate::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
}

std::size_t kill_image(std::string_view image_name, int settle_ms) {
    const uid_t me = ::geteuid();
    const pid_t self = ::getpid();
    std::vector<pid_t> signalled;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
        const auto name = image_name_of(dir);
        if (!name || *name != image_name) continue;
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) signalled.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);

    // The kill is asynchronous; waiting until the processes are gone means
    // their ports are free when the caller goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settle_ms);
    for (pid_t pid : signalled) {
        while (!has_ended(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return signalled.size();
}

void kill_old_processes() {
    for (std::string_view name : program_image_names) kill_image(name);
}

void kill_all_children() {
    for (auto it = program_image_names.rbegin(); it != program_image_names.rend(); ++it) kill_image(*it);
}

void kill_child(const Child& child) {
    if (child.pid > 0) ::kill(child.pid, SIGKILL);
}

}  // namespace qorv::desktop
