#include "process/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

struct SpawnAttributes {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnAttributes() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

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

Result<Child> spawn_child(const std::string& executable, const std::vector<std::string>& args,
                          const std::string& cwd, const std::optional<EnvVar>& extra) {
    auto program = locate_executable(executable);
    if (!program) return unexpected(program.error());

    std::vector<std::string> argv_texts{executable};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<std::string> env_texts = child_environment(extra);
    std::vector<char*> envp = pointers(env_texts);

    SpawnAttributes sa;
    posix_spawn_file_actions_addopen(&sa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&sa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&sa.actions, cwd.empty() ? "." : cwd.c_str());
    // A session of its own: no controlling terminal, and no signal aimed at
    // the shell's terminal reaches it. Signals the shell ignores or blocks
    // are not passed on.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program->c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
    if (rc != 0) return unexpected(std::string(std::strerror(rc)));
    return Child{pid};
}

Result<Child> SpawnGate::spawn(const std::string& executable, const std::vector<std::string>& args,
                               const std::string& cwd, const std::optional<EnvVar>& extra) {
    const std::lock_guard lock(mutex_);
    if (closed_) return unexpected(std::string("the desktop is stopping"));
    return spawn_child(executable, args, cwd, extra);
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
