#pragma once
// Shared by the process-level benchmarks (bench/*_proc.cpp) that start the
// built engine on loopback ports.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <zmq.hpp>

extern char** environ;

namespace qorv::bench {

// The first of four consecutive loopback ports that are free right now.
inline int free_port_block() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        zmq::context_t ctx;
        zmq::socket_t probe(ctx, zmq::socket_type::pull);
        probe.set(zmq::sockopt::linger, 0);
        probe.bind("tcp://127.0.0.1:*");
        const std::string ep = probe.get(zmq::sockopt::last_endpoint);
        const int port = std::stoi(ep.substr(ep.rfind(':') + 1));
        if (port + 4 >= 65535) continue;
        bool ok = true;
        std::vector<zmq::socket_t> held;
        for (int p = port + 1; p < port + 4 && ok; ++p) {
            held.emplace_back(ctx, zmq::socket_type::pull);
            held.back().set(zmq::sockopt::linger, 0);
            try {
                held.back().bind(fmt::format("tcp://127.0.0.1:{}", p));
            } catch (const zmq::error_t&) {
                ok = false;
            }
        }
        if (ok) return port;
    }
    std::fprintf(stderr, "no free ports\n");
    std::exit(1);
}

// A built program: the variable `env` when set, else <build>/<folder>/<name>
// of the build tree the running benchmark belongs to.
inline std::string program_bin(const char* env, const char* folder, const char* name) {
    if (const char* set = std::getenv(env); set != nullptr && *set != '\0') return set;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / folder / name).string();
}

// The engine binary: $QORV_ENGINE_BIN, else ../engine/qorv-engine beside
// the running benchmark.
inline std::string default_engine_bin() { return program_bin("QORV_ENGINE_BIN", "engine", "qorv-engine"); }

// The source tree: $QORV_SOURCE_DIR, else the tree the running benchmark
// was built in (build/<kind>/bench/<program>).
inline std::filesystem::path source_dir() {
    if (const char* env = std::getenv("QORV_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path().parent_path().parent_path();
}

// The shipped config/default.toml (tick mode) with its four endpoints, in
// the order order, feedback, monitor, control, moved to `first_port` and the
// three ports after it.
inline std::string default_engine_config(int first_port) {
    std::ifstream in(source_dir() / "config" / "default.toml");
    std::stringstream text;
    text << in.rdbuf();
    std::string toml = text.str();
    for (int k = 0; k < 4; ++k) {
        const std::string from = fmt::format("127.0.0.1:{}", 5555 + k);
        const std::string to = fmt::format("127.0.0.1:{}", first_port + k);
        for (std::size_t at = toml.find(from); at != std::string::npos; at = toml.find(from, at + to.size())) {
            toml.replace(at, from.size(), to);
        }
    }
    return toml;
}

// A kB figure of /proc/<pid>/status (VmRSS, VmHWM); 0 when it is not there.
inline long status_kib(pid_t pid, const char* key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

// Processor time a process has used so far, user and system, in seconds.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces and brackets.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0.0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k == 14 || k == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Starts `engine_bin -c config` with standard error into `log` and standard
// output discarded; exits the benchmark when it cannot.
inline pid_t spawn_engine(const std::string& engine_bin, const std::filesystem::path& config, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string config_arg = config.string();
    char* argv[] = {const_cast<char*>(engine_bin.c_str()), const_cast<char*>("-c"), config_arg.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, engine_bin.c_str(), &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", engine_bin.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace qorv::bench
