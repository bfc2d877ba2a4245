// The live lock-step rate between the trader and the engine on loopback
// (per-order feedback with the full book and trades), beside a bare ZeroMQ
// echo measured in the same run, and where a pass's time goes: the trader's
// own work, and the wait for the engine's answer, which is the transport's
// round trip plus the engine's share.
//
// The echo is a process of its own, as the engine is, with the engine's
// socket types (PULL in, PUB out): for each order it publishes a feedback
// frame the engine sent in this run, to the trader's own bridge (PUSH out,
// SUB in with its 1 ms receive time-out), which decodes it as it decodes the
// engine's. A round trip through it is what any engine's answer costs at the
// least. The feedback frames are sampled only after the timed run, so no
// second subscriber makes the engine publish every frame twice while it is
// timed.
//
//   trader_lockstep_proc [seconds=5] [engine binary]
// The engine binary defaults to $QORV_ENGINE_BIN, else ../engine/qorv-engine
// beside this program; the sample configurations come from the source tree.
// `trader_lockstep_proc --echo <order port> <feedback port> <frame file>` is
// the echo itself.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "app/engine_setup.hpp"
#include "common/log.hpp"
#include "config/trader_config.hpp"
#include "model/zmq_bridge.hpp"
#include "model/zmq_loop.hpp"
#include "proc_support.hpp"

namespace {

using namespace qorv::trader;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Child {
    pid_t pid = -1;
    void end() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Child() { end(); }
};

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&quiet);
    return pid;
}

// The echo process: answers every order with the same feedback frame.
int run_echo(int order_port, int feedback_port, const fs::path& frame_file) {
    std::ifstream in(frame_file, std::ios::binary);
    const std::vector<char> frame{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    zmq::context_t ctx;
    zmq::socket_t pull(ctx, zmq::socket_type::pull), pub(ctx, zmq::socket_type::pub);
    pull.set(zmq::sockopt::linger, 0);
    pub.set(zmq::sockopt::linger, 0);
    pull.bind("tcp://127.0.0.1:" + std::to_string(order_port));
    pub.bind("tcp://127.0.0.1:" + std::to_string(feedback_port));
    zmq::message_t order;
    for (;;) {
        if (pull.recv(order)) pub.send(zmq::buffer(frame), zmq::send_flags::none);
    }
}

// Feedback frames as a second subscriber sees them while the trader goes on
// in lock-step.
struct FeedbackSample {
    std::vector<std::vector<std::uint8_t>> frames;

    std::size_t mean_bytes() const {
        std::size_t bytes = 0;
        for (const auto& f : frames) bytes += f.size();
        return frames.empty() ? 0 : bytes / frames.size();
    }
    // The frame whose size is nearest the mean.
    const std::vector<std::uint8_t>& typical() const {
        const std::size_t mean = mean_bytes();
        auto distance = [mean](const std::vector<std::uint8_t>& f) {
            return f.size() > mean ? f.size() - mean : mean - f.size();
        };
        return *std::min_element(frames.begin(), frames.end(),
                                 [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
    }
};

FeedbackSample sample_feedback(BaseModel& model, ZmqBridge& bridge, int feedback_port, double seconds) {
    zmq::context_t ctx;
    zmq::socket_t tap(ctx, zmq::socket_type::sub);
    tap.set(zmq::sockopt::rcvtimeo, 50);
    tap.set(zmq::sockopt::rcvhwm, 0);
    tap.set(zmq::sockopt::subscribe, "");
    tap.connect("tcp://127.0.0.1:" + std::to_string(feedback_port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FeedbackSample sample;
    std::atomic<bool> tapping{true};
    std::thread tapper([&] {
        zmq::message_t m;
        while (tapping.load()) {
            if (!tap.recv(m)) continue;
            const auto* data = static_cast<const std::uint8_t*>(m.data());
            sample.frames.emplace_back(data, data + m.size());
        }
    });
    (void)run_zmq_loop(model, bridge, seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tapping = false;
    tapper.join();
    return sample;
}

// Lock-step round trips through the trader's bridge for `seconds`: each
// order sent, then its answer awaited with the bridge's 1 ms receive.
// Microseconds per round trip.
double echo_round_trip_us(ZmqBridge& bridge, const std::vector<std::uint8_t>& order, double seconds) {
    FeedbackFrame frame;
    // Until the subscription has reached the publisher.
    for (bool joined = false; !joined;) {
        (void)bridge.send_order_bytes(order);
        for (int i = 0; i < 50 && !joined; ++i) joined = bridge.recv_feedback(frame);
    }
    (void)bridge.drain_feedback();
    std::uint64_t trips = 0;
    const Clock::time_point start = Clock::now();
    const auto budget = std::chrono::duration<double>(seconds);
    while (Clock::now() - start < budget) {
        (void)bridge.send_order_bytes(order);
        while (!bridge.recv_feedback(frame)) {
        }
        ++trips;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(trips);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--echo") return run_echo(std::stoi(argv[2]), std::stoi(argv[3]), argv[4]);

    const double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
    const std::string engine_bin = argc > 2 ? argv[2] : qorv::bench::default_engine_bin();
    qorv::log::install(*qorv::log::parse_filter("warn"), false, qorv::log::Sink::StandardError);

    // The engine with its sample configuration on free ports.
    const int order_port = qorv::bench::free_port_block(), feedback_port = order_port + 1,
              control_port = order_port + 3;
    const fs::path dir = fs::temp_directory_path() / ("qorv-lockstep-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path engine_config = dir / "engine.toml";
    std::ofstream(engine_config) << qorv::bench::default_engine_config(order_port);
    Child engine{spawn({engine_bin, "--config", engine_config.string()})};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The trader's population with its sample configuration.
    auto loaded = read_trader_config((qorv::bench::source_dir() / "config" / "trader.toml").string());
    if (!loaded) {
        std::fprintf(stderr, "trader configuration: %s\n", loaded.error().c_str());
        return 1;
    }
    TraderConfig config = std::move(*loaded);
    BaseModel model = new_base_model(config);
    ZmqLoopStats live;
    FeedbackSample feedback;
    {
        ZmqBridge bridge("127.0.0.1", static_cast<std::uint16_t>(order_port),
                         static_cast<std::uint16_t>(feedback_port), static_cast<std::uint16_t>(control_port));
        if (!bridge.connect()) return 1;
        initialise_engine(bridge);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)bridge.drain_feedback();
        live = run_zmq_loop(model, bridge, seconds);
        feedback = sample_feedback(model, bridge, feedback_port, 1.0);
        (void)bridge.send_command("Stop");
    }
    engine.end();
    if (feedback.frames.empty()) {
        std::fprintf(stderr, "no feedback frame seen\n");
        return 1;
    }

    // The echo on the engine's ports, answering with a frame of the engine's.
    const fs::path frame_file = dir / "feedback.bin";
    const std::vector<std::uint8_t>& typical = feedback.typical();
    std::ofstream(frame_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(typical.data()), static_cast<std::streamsize>(typical.size()));
    Child echo{spawn({fs::read_symlink("/proc/self/exe").string(), "--echo", std::to_string(order_port),
                      std::to_string(feedback_port), frame_file.string()})};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    AgentOrder sample;
    sample.order_id = std::uint64_t{123} << 48;
    sample.price = 5000.0;
    sample.timestamp = 10000;
    sample.trader_id = 123;
    std::vector<std::uint8_t> order_bytes;
    encode_submit_order(sample, order_bytes);
    double echo_us = 0.0;
    {
        ZmqBridge bridge("127.0.0.1", static_cast<std::uint16_t>(order_port),
                         static_cast<std::uint16_t>(feedback_port), static_cast<std::uint16_t>(control_port));
        if (!bridge.connect()) return 1;
        echo_us = echo_round_trip_us(bridge, order_bytes, seconds);
    }
    echo.end();

    const double total_s = std::chrono::duration<double>(live.total).count();
    const double wait_s = std::chrono::duration<double>(live.waiting).count();
    const double passes = static_cast<double>(std::max<std::uint64_t>(live.orders_sent, 1));
    const double live_rate = static_cast<double>(live.orders_sent) / total_s;
    const double pass_us = total_s / passes * 1e6;
    const double trader_us = (total_s - wait_s) / passes * 1e6;
    const double wait_us = wait_s / passes * 1e6;
    std::printf("lock-step with the engine: %.0f orders/s over %.1f s (%llu orders; feedback frames of %zu bytes on "
                "average, the echo's of %zu; orders of %zu bytes)\n",
                live_rate, total_s, static_cast<unsigned long long>(live.orders_sent), feedback.mean_bytes(),
                typical.size(), order_bytes.size());
    std::printf("per pass %.1f us: trader %.1f us, waiting for the engine's answer %.1f us\n", pass_us, trader_us,
                wait_us);
    std::printf("bare ZeroMQ echo in a process of its own, same sockets and sizes: %.1f us per round trip\n", echo_us);
    std::printf("round trip, echo / engine: %.2f\n", echo_us / wait_us);
    std::printf("engine's share per round trip: %.1f us\n", wait_us - echo_us);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
