// qorv-sim's resident memory over a long run with recording on: the built
// program on the shipped files (config/recording.toml with its monitoring
// off and its data directory in memory, under /dev/shm, so that no disk sets
// the pace; config/trader.toml), its resident set read each time it logs its
// progress (every 2 s), until it has sent `orders` orders; then SIGTERM,
// which closes its run. Prints each reading and the resident set at the
// first reading past 1 M orders, at the last, and their ratio.
//
//   sim_memory_proc [orders=10000000] [agents=10000] [qorv-sim binary]
//
// The binary defaults to $QORV_SIM_BIN, else ../sim/qorv-sim beside this
// program. With 10,000 agents 10 M orders take about a million ticks, well
// inside the 24 bits an order id gives its tick.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proc_support.hpp"

namespace {

namespace fs = std::filesystem;
using qorv::bench::status_kib;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) {
        std::fprintf(stderr, "no '%s' in the shipped engine file\n", from.c_str());
        std::exit(1);
    }
    return text.replace(at, from.size(), to);
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t target = argc > 1 ? std::stoull(argv[1]) : 10'000'000;
    const std::uint64_t agents = argc > 2 ? std::stoull(argv[2]) : 10'000;
    const std::string sim_bin = argc > 3 ? argv[3] : qorv::bench::program_bin("QORV_SIM_BIN", "sim", "qorv-sim");

    const fs::path work = fs::path("/dev/shm") / fmt::format("qorv-sim-memory-{}", ::getpid());
    fs::create_directories(work);
    std::ifstream shipped(qorv::bench::source_dir() / "config" / "recording.toml");
    std::stringstream text;
    text << shipped.rdbuf();
    std::string engine = replaced(text.str(), "data_dir = \"./data\"", fmt::format("data_dir = \"{}\"", (work / "data").string()));
    engine = replaced(engine, "enabled = true             # forced off", "enabled = false            # forced off");
    const fs::path engine_config = work / "engine.toml";
    std::ofstream(engine_config) << engine;
    const std::string trader_config = (qorv::bench::source_dir() / "config" / "trader.toml").string();

    int out[2];
    if (::pipe(out) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string engine_arg = engine_config.string();
    const std::string agents_arg = std::to_string(agents);
    const char* args[] = {sim_bin.c_str(), "--engine-config", engine_arg.c_str(), "--config", trader_config.c_str(),
                          "--agents", agents_arg.c_str(), "--seed", "1", "--ticks", "16000000", nullptr};
    ::setenv("NO_COLOR", "1", 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, sim_bin.c_str(), &actions, nullptr, const_cast<char**>(args), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", sim_bin.c_str());
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* log = ::fdopen(out[0], "r");

    fmt::print("qorv-sim, {} agents, recording into {} (tmpfs), until {} orders\n", agents, work.string(), target);
    fmt::print("{:>12} {:>10} {:>9} {:>10}\n", "orders", "sim_time", "wall_s", "rss_MiB");
    const std::regex progress(R"(Progress.* wall_t=([0-9.]+)s sim_time=(\d+) orders=(\d+))");
    long rss_at_1m = 0;
    long rss_last = 0;
    std::uint64_t orders_at_1m = 0;
    std::uint64_t orders_last = 0;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (::getline(&line, &capacity, log) > 0) {
        std::cmatch m;
        if (!std::regex_search(line, m, progress)) continue;
        const std::uint64_t orders = std::stoull(m[3].str());
        const long rss = status_kib(pid, "VmRSS");
        fmt::print("{:>12} {:>10} {:>9} {:>10.1f}\n", orders, m[2].str(), m[1].str(), mib(rss));
        std::fflush(stdout);
        if (rss_at_1m == 0 && orders >= 1'000'000) {
            rss_at_1m = rss;
            orders_at_1m = orders;
        }
        rss_last = rss;
        orders_last = orders;
        if (orders >= target) break;
    }
    const long peak = status_kib(pid, "VmHWM");
    ::kill(pid, SIGTERM);
    while (::getline(&line, &capacity, log) > 0) {
    }
    std::free(line);
    std::fclose(log);
    int status = 0;
    ::waitpid(pid, &status, 0);

    std::uint64_t intents = 0;
    for (const auto& run : fs::directory_iterator(work / "data" / "runs")) {
        const auto manifest = nlohmann::json::parse(std::ifstream(run.path() / "manifest.json"));
        intents += manifest["totals"]["trade_intents"].get<std::uint64_t>();
        fmt::print("run {}: {}, {} intents recorded\n", run.path().filename().string(),
                   manifest["status"].get<std::string>(), intents);
    }
    if (rss_at_1m != 0) {
        fmt::print("resident: {:.1f} MiB at {} orders, {:.1f} MiB at {} orders ({:+.1f} %), peak {:.1f} MiB\n",
                   mib(rss_at_1m), orders_at_1m, mib(rss_last), orders_last,
                   100.0 * (static_cast<double>(rss_last) / static_cast<double>(rss_at_1m) - 1.0), mib(peak));
    }
    fs::remove_all(work);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
