// What a started engine costs while little or nothing comes, and how fast it
// answers: its processor time idle in tick mode and at 10 orders a second
// (from /proc/<pid>/stat, as a share of one core), the time from sending an
// order after 200 ms of quiet to receiving its feedback, and the round trip
// of a bare lock-step client (an order, its feedback, the next order at
// once). The client is the trader's own bridge and the engine runs with the
// trader's settings (per-order feedback with the full book and trades).
//
// Several engine builds are measured in one run: rounds interleave them, each
// round in the other order, and every figure is the median of its rounds.
// Noise on a busy machine moves the figures a lot: say what the load was
// (printed at the start and the end).
//
//   engine_idle_proc [seconds=5] [rounds=3] [engine binary...]
// The engine binary defaults to $QORV_ENGINE_BIN, else ../engine/qorv-engine
// beside this program. One round takes about 3 x seconds + 10 s per engine.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/engine_setup.hpp"
#include "common/log.hpp"
#include "model/zmq_bridge.hpp"
#include "proc_support.hpp"

namespace {

using namespace qorv::trader;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Figures {
    double idle_pct = 0;         // of one core
    double ten_per_s_pct = 0;    // of one core
    double after_pause_p50_us = 0;
    double after_pause_p90_us = 0;
    double round_trip_us = 0;    // median
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The engine's share of one core over `seconds` while `during` runs (or
// nothing does).
template <class During>
double cpu_pct(pid_t pid, double seconds, During during) {
    const double before = qorv::bench::cpu_seconds(pid);
    const Clock::time_point start = Clock::now();
    during(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * (qorv::bench::cpu_seconds(pid) - before) / elapsed;
}

class Orders {
public:
    // A resting order at alternating sides and prices that never cross, so
    // the book stays small and every answer is the same kind of frame.
    AgentOrder next() {
        AgentOrder order;
        order.order_id = ++count_;
        order.trader_id = 1;
        order.side = count_ % 2 == 0 ? Side::Buy : Side::Sell;
        order.price = count_ % 2 == 0 ? 40.0 : 60.0;
        order.quantity = 1;
        order.timestamp = count_;
        return order;
    }

private:
    std::uint64_t count_ = 0;
};

// Sends one order and waits for the next feedback frame; microseconds
// between the send and the frame.
double answer_us(ZmqBridge& bridge, Orders& orders) {
    FeedbackFrame frame;
    const Clock::time_point sent = Clock::now();
    (void)bridge.send_order(orders.next());
    while (!bridge.recv_feedback(frame)) {
        if (Clock::now() - sent > std::chrono::seconds(5)) {
            std::fprintf(stderr, "no feedback within 5 s\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
}

Figures measure(const std::string& engine_bin, double seconds, const fs::path& dir) {
    const int port = qorv::bench::free_port_block();
    const fs::path config = dir / fmt::format("engine-{}.toml", port);
    std::ofstream(config) << qorv::bench::default_engine_config(port);
    const pid_t pid = qorv::bench::spawn_engine(engine_bin, config, (dir / fmt::format("engine-{}.log", port)).string());
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};

    ZmqBridge bridge("127.0.0.1", static_cast<std::uint16_t>(port), static_cast<std::uint16_t>(port + 1),
                     static_cast<std::uint16_t>(port + 3));
    if (!bridge.connect()) std::exit(1);
    initialise_engine(bridge);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (void)bridge.drain_feedback();

    Figures f;
    Orders orders;
    f.idle_pct = cpu_pct(pid, seconds, [](Clock::time_point end) { std::this_thread::sleep_until(end); });
    f.ten_per_s_pct = cpu_pct(pid, seconds, [&](Clock::time_point end) {
        for (Clock::time_point next = Clock::now(); next < end; next += std::chrono::milliseconds(100)) {
            std::this_thread::sleep_until(next);
            (void)answer_us(bridge, orders);
        }
    });
    std::vector<double> after_pause;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after_pause.push_back(answer_us(bridge, orders));
    }
    f.after_pause_p50_us = median(after_pause);
    f.after_pause_p90_us = percentile(after_pause, 0.9);
    std::vector<double> trips;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) trips.push_back(answer_us(bridge, orders));
    f.round_trip_us = median(trips);
    (void)bridge.send_command("Stop");
    return f;
}

double load1() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    std::vector<std::string> engines;
    for (int i = 3; i < argc; ++i) engines.emplace_back(argv[i]);
    if (engines.empty()) engines.push_back(qorv::bench::default_engine_bin());
    qorv::log::install(*qorv::log::parse_filter("error"), false, qorv::log::Sink::StandardError);

    const fs::path dir = fs::temp_directory_path() / fmt::format("qorv-idle-{}", ::getpid());
    fs::create_directories(dir);
    std::printf("load at start: %.2f\n", load1());
    std::map<std::size_t, std::vector<Figures>> runs;
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < engines.size(); ++k) {
            const std::size_t e = r % 2 == 0 ? k : engines.size() - 1 - k;
            const Figures f = measure(engines[e], seconds, dir);
            runs[e].push_back(f);
            std::printf("round %d, engine %zu: idle %.2f %%, 10 orders/s %.2f %%, answer after 200 ms quiet "
                        "%.0f us (p90 %.0f us), lock-step round trip %.1f us\n",
                        r + 1, e + 1, f.idle_pct, f.ten_per_s_pct, f.after_pause_p50_us, f.after_pause_p90_us,
                        f.round_trip_us);
            std::fflush(stdout);
        }
    }
    std::printf("load at end: %.2f\n\n", load1());

    auto med = [&](std::size_t e, double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : runs[e]) values.push_back(f.*field);
        return median(values);
    };
    std::printf("medians of %d rounds of %.0f s each\n", rounds, seconds);
    for (std::size_t e = 0; e < engines.size(); ++e) std::printf("engine %zu: %s\n", e + 1, engines[e].c_str());
    std::printf("%-44s", "");
    for (std::size_t e = 0; e < engines.size(); ++e) std::printf("%14s", fmt::format("engine {}", e + 1).c_str());
    std::printf("\n");
    const std::pair<const char*, double Figures::*> rows[] = {
        {"started, idle (tick mode), % of a core", &Figures::idle_pct},
        {"at 10 orders/s, % of a core", &Figures::ten_per_s_pct},
        {"answer after 200 ms quiet, median us", &Figures::after_pause_p50_us},
        {"answer after 200 ms quiet, 90th pct us", &Figures::after_pause_p90_us},
        {"bare lock-step round trip, median us", &Figures::round_trip_us},
    };
    for (const auto& [label, field] : rows) {
        std::printf("%-44s", label);
        for (std::size_t e = 0; e < engines.size(); ++e) std::printf("%14.2f", med(e, field));
        std::printf("\n");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
