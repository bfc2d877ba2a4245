#include "model/zmq_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include <nlohmann/json.hpp>

#include "../support/model_config.hpp"
#include "model/zmq_bridge.hpp"
#include "common/msgpack_writer.hpp"
#include "support/free_port.hpp"

namespace qorv::trader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::reserve_free_port;

std::string loopback(std::uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// The order and feedback ends of an engine that takes orders and answers
// none, as a paused one does.
class SilentEngine {
public:
    SilentEngine() : order_port_(reserve_free_port()), feedback_port_(reserve_free_port()) {
        pull_.set(zmq::sockopt::linger, 0);
        pub_.set(zmq::sockopt::linger, 0);
        pull_.bind(loopback(order_port_));
        pub_.bind(loopback(feedback_port_));
    }

    std::uint16_t order_port() const { return order_port_; }
    std::uint16_t feedback_port() const { return feedback_port_; }

    // When the next order came, if it came within `limit`.
    std::optional<Clock::time_point> next_order(std::chrono::milliseconds limit) {
        pull_.set(zmq::sockopt::rcvtimeo, static_cast<int>(limit.count()));
        zmq::message_t order;
        if (!pull_.recv(order)) return std::nullopt;
        return Clock::now();
    }

private:
    zmq::context_t context_;
    zmq::socket_t pull_{context_, zmq::socket_type::pull};
    zmq::socket_t pub_{context_, zmq::socket_type::pub};
    std::uint16_t order_port_;
    std::uint16_t feedback_port_;
};

// An engine that answers every order at once with a one-level book whose
// prices move with the order's number, so that what the agents decide
// depends on each answer and on when it was settled; it records every order.
// Like a paused engine, it can hold its answers to the orders numbered (from
// 1) `first_held` up to `resume_at` and send them, in order and in one burst,
// right before its answer to order `resume_at`; and its answer to order
// `late_order` can come `lateness` late.
struct StandInOptions {
    std::uint64_t first_held = 0;
    std::uint64_t resume_at = 0;
    std::uint64_t late_order = 0;
    std::chrono::milliseconds lateness{0};
};

class StandInEngine {
public:
    explicit StandInEngine(StandInOptions options = {})
        : order_port_(reserve_free_port()), feedback_port_(reserve_free_port()), options_(options) {
        pull_.set(zmq::sockopt::linger, 0);
        xpub_.set(zmq::sockopt::linger, 0);
        pull_.bind(loopback(order_port_));
        xpub_.bind(loopback(feedback_port_));
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInEngine() { stop(); }

    std::uint16_t order_port() const { return order_port_; }
    std::uint16_t feedback_port() const { return feedback_port_; }

    // Ends serving; what it recorded is final afterwards.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t orders() const { return orders_; }
    std::uint64_t published() const { return published_; }
    bool subscribed() const { return subscribed_; }
    const std::vector<std::string>& order_frames() const { return order_frames_; }

private:
    static std::vector<std::uint8_t> answer(std::uint64_t number) {
        std::vector<std::uint8_t> frame;
        MsgpackWriter w(frame);
        w.write_map_header(2);
        w.write_str("lob_snapshot");
        w.write_map_header(4);
        const auto side = [&](const char* prices, double price, const char* quantities) {
            w.write_str(prices);
            w.write_array_header(1);
            w.write_f64(price);
            w.write_str(quantities);
            w.write_array_header(1);
            w.write_uint(1);
        };
        side("bid_prices", 4990.0 + static_cast<double>(number % 7), "bid_qtys");
        side("ask_prices", 5003.0 + static_cast<double>(number % 5), "ask_qtys");
        w.write_str("trades");
        w.write_array_header(0);
        return frame;
    }

    void serve() {
        // No order is answered before the trader's subscription has come: an
        // answer published earlier would be lost, not late.
        xpub_.set(zmq::sockopt::rcvtimeo, 10000);
        zmq::message_t subscription;
        subscribed_ = xpub_.recv(subscription).has_value();
        if (!subscribed_) return;
        pull_.set(zmq::sockopt::rcvtimeo, 50);
        std::uint64_t held = 0;
        while (!stopping_) {
            zmq::message_t order;
            if (!pull_.recv(order)) continue;
            order_frames_.push_back(order.to_string());
            const std::uint64_t number = ++orders_;
            if (number >= options_.first_held && number < options_.resume_at) {
                ++held;
                continue;
            }
            if (number == options_.late_order) std::this_thread::sleep_for(options_.lateness);
            for (std::uint64_t i = held; i > 0; --i) publish(number - i);
            publish(number);
            held = 0;
        }
    }

    void publish(std::uint64_t number) {
        const std::vector<std::uint8_t> frame = answer(number);
        xpub_.send(zmq::buffer(frame), zmq::send_flags::none);
        ++published_;
    }

    zmq::context_t context_;
    zmq::socket_t pull_{context_, zmq::socket_type::pull};
    zmq::socket_t xpub_{context_, zmq::socket_type::xpub};
    std::uint16_t order_port_;
    std::uint16_t feedback_port_;
    StandInOptions options_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> subscribed_{false};
    std::atomic<std::uint64_t> orders_{0};
    std::atomic<std::uint64_t> published_{0};
    std::vector<std::string> order_frames_;
    std::thread thread_;
};

// The orders a seeded run sends the engine until its clock reaches `ticks`.
struct TickRun {
    std::vector<std::string> orders;
    ZmqLoopStats stats;
    std::uint64_t sim_time = 0;
};

TickRun run_seeded(StandInEngine& engine, std::uint64_t seed, ZmqRun settings) {
    BaseModel model = new_base_model(test::model_config(40));
    DecisionRng decisions = seeded_decision_rng(seed);
    settings.decisions = &decisions;
    ZmqBridge bridge("127.0.0.1", engine.order_port(), engine.feedback_port(), reserve_free_port());
    EXPECT_TRUE(bridge.connect());
    EXPECT_TRUE(bridge.wait_feedback_live(10s));
    TickRun run;
    run.stats = run_zmq_loop(model, bridge, settings);
    run.sim_time = model.sim_time;
    // What the loop sent last may still be on its way.
    const std::uint64_t sent = run.stats.orders_sent + (run.stats.day_moved_to ? 1 : 0);
    const Clock::time_point deadline = Clock::now() + 10s;
    while (engine.orders() < sent && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    engine.stop();
    run.orders = engine.order_frames();
    EXPECT_EQ(run.orders.size(), sent) << "the stand-in did not get all the loop sent";
    return run;
}

TickRun run_for_ticks(StandInEngine& engine, std::uint64_t seed, std::uint64_t ticks, bool await_every_answer) {
    return run_seeded(engine, seed, ZmqRun{60.0, ticks, await_every_answer});
}

TEST(RunZmqLoop, a_run_with_a_length_in_ticks_ends_at_that_tick_with_every_answer_in) {
    constexpr std::uint64_t kTicks = 2400;
    StandInEngine engine;
    const TickRun run = run_for_ticks(engine, 11, kTicks, false);

    ASSERT_GT(run.orders.size(), 20U);
    EXPECT_GE(run.sim_time, kTicks);
    EXPECT_EQ(run.stats.orders_sent, run.orders.size());
    EXPECT_EQ(run.stats.feedback_received, run.orders.size()) << "the last order's answer was not awaited";
    // Every order was stamped before the tick that ends the run.
    for (const std::string& order : run.orders) {
        EXPECT_LT(nlohmann::json::from_msgpack(order)["timestamp"].get<std::uint64_t>(), kTicks);
    }
}

TEST(RunZmqLoop, a_run_that_drives_the_engines_day_ends_where_the_day_or_its_length_ends_and_says_which) {
    struct Case {
        const char* name;
        std::uint64_t ticks;
        std::uint64_t day_end;
        std::uint64_t ends_at;
        const char* log_line;
    };
    const Case cases[] = {
        {"the day's last session ends first", 4800, 2400, 2400, "Trading day over: its last session has ended"},
        {"the run's length ends first", 2400, 4800, 2400, "Simulated time limit reached"},
        {"both at once: the day", 2400, 2400, 2400, "Trading day over: its last session has ended"},
        {"a day without an end", 1200, 0, 1200, "Simulated time limit reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInEngine engine;
        ::testing::internal::CaptureStderr();
        const TickRun run =
            run_seeded(engine, 11,
                       ZmqRun{.seconds = 60.0, .ticks = c.ticks, .await_every_answer = true, .drives_the_day = true,
                              .day_end = c.day_end});
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        ASSERT_GT(run.orders.size(), 5U);
        // Every order stamped before the end, then the batch end that moves
        // the engine's day there, its answers all in.
        EXPECT_EQ(nlohmann::json::from_msgpack(run.orders.back()),
                  (nlohmann::json{{"order_type_code", 100}, {"timestamp", c.ends_at}}));
        for (std::size_t i = 0; i + 1 < run.orders.size(); ++i) {
            EXPECT_LT(nlohmann::json::from_msgpack(run.orders[i])["timestamp"].get<std::uint64_t>(), c.ends_at);
        }
        EXPECT_EQ(run.stats.day_moved_to, c.ends_at);
        EXPECT_EQ(run.stats.feedback_received, run.stats.orders_sent);
    }
}

TEST(RunZmqLoop, a_late_answer_changes_what_the_agents_decide_only_when_the_loop_gives_up_on_it) {
    struct Case {
        bool await_every_answer;
        bool same_orders;
    };
    StandInEngine on_time;
    const TickRun reference = run_for_ticks(on_time, 11, 2400, false);
    ASSERT_GT(reference.orders.size(), 20U);
    // The answer that comes 1.5 s late, past the patience, is the one before
    // a new order: a loop that gives up on it prices that order on the book
    // of the answer before, which the engine quotes differently.
    std::uint64_t late_order = 10;
    while (late_order < reference.orders.size() &&
           nlohmann::json::from_msgpack(reference.orders[late_order])["order_type_code"] != 0) {
        ++late_order;
    }
    ASSERT_LT(late_order, reference.orders.size());
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.await_every_answer ? "waiting for every answer" : "giving up after 1 s");
        StandInEngine late({.late_order = late_order, .lateness = 1500ms});
        const TickRun run = run_for_ticks(late, 11, 2400, c.await_every_answer);
        EXPECT_EQ(run.orders == reference.orders, c.same_orders)
            << run.orders.size() << " orders against " << reference.orders.size();
    }
}

TEST(RunZmqLoop, the_same_seed_sends_the_same_orders_and_another_seed_others) {
    StandInEngine first;
    StandInEngine again;
    StandInEngine other;
    const TickRun a = run_for_ticks(first, 5, 2400, true);
    const TickRun b = run_for_ticks(again, 5, 2400, true);
    const TickRun c = run_for_ticks(other, 6, 2400, true);
    ASSERT_GT(a.orders.size(), 20U);
    EXPECT_EQ(a.orders, b.orders);
    EXPECT_NE(a.orders, c.orders);
}

void queue_command(const CommandQueue& queue, QueuedCommand command) {
    std::lock_guard lock(queue->mutex);
    queue->add_locked(std::move(command));
}

TEST(RunZmqLoop, a_pause_while_an_answer_is_awaited_does_not_use_up_the_patience) {
    SilentEngine engine;
    BaseModel model = new_base_model(test::model_config(40));
    model.commands = make_command_queue();
    // Taken by the first pass right after its order: the loop then waits,
    // paused, for an answer that never comes.
    queue_command(model.commands, Pause{});
    ZmqBridge bridge("127.0.0.1", engine.order_port(), engine.feedback_port(), reserve_free_port());
    ASSERT_TRUE(bridge.connect());
    ZmqLoopStats stats;
    std::thread loop([&] { stats = run_zmq_loop(model, bridge, 3.5); });

    const bool first = engine.next_order(10s).has_value();
    // Paused for longer than the patience: nothing is given up on meanwhile.
    const bool sent_while_paused = first && engine.next_order(1200ms).has_value();
    queue_command(model.commands, Resume{});
    const Clock::time_point resumed = Clock::now();
    const std::optional<Clock::time_point> second = first ? engine.next_order(10s) : std::nullopt;
    loop.join();

    ASSERT_TRUE(first) << "no first order";
    EXPECT_FALSE(sent_while_paused) << "a paused loop sent an order";
    ASSERT_TRUE(second) << "the loop never went on without the answer";
    // A pause that counted would have the order given up on at the resume.
    EXPECT_GE(*second - resumed, 900ms) << "the pause used up the patience: the order came "
                                        << std::chrono::duration<double>(*second - resumed).count()
                                        << " s after the resume";
    EXPECT_EQ(stats.feedback_received, 0U);
    EXPECT_GE(stats.orders_sent, 2U);
    EXPECT_EQ(stats.send_failures, 0U);
}

TEST(RunZmqLoop, a_stop_asked_for_from_outside_ends_the_run_at_its_next_pass_paused_or_not) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused by its monitor" : "running");
        StandInEngine engine;
        BaseModel model = new_base_model(test::model_config(40));
        model.commands = make_command_queue();
        // Taken by the first pass right after its order.
        if (paused) queue_command(model.commands, Pause{});
        ZmqBridge bridge("127.0.0.1", engine.order_port(), engine.feedback_port(), reserve_free_port());
        ASSERT_TRUE(bridge.connect());
        ASSERT_TRUE(bridge.wait_feedback_live(10s));
        std::atomic<bool> stop{false};
        ZmqLoopStats stats;
        std::thread loop([&] { stats = run_zmq_loop(model, bridge, ZmqRun{60.0, 0, true, nullptr, &stop}); });

        const std::uint64_t wanted = paused ? 1 : 20;
        const Clock::time_point deadline = Clock::now() + 10s;
        while (engine.orders() < wanted && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        const std::uint64_t before_stop = engine.orders();
        const Clock::time_point asked = Clock::now();
        stop = true;
        loop.join();
        const auto took = Clock::now() - asked;

        ASSERT_GE(before_stop, wanted) << "the loop never sent its orders";
        EXPECT_LT(took, 1s) << "the run went on for " << std::chrono::duration<double>(took).count()
                            << " s after the stop";
        EXPECT_LE(stats.orders_sent, before_stop + 1) << "orders were sent after the stop";
        EXPECT_EQ(model.run_state, SimState::Stopped);
    }
}

TEST(RunZmqLoop, the_late_answers_of_a_resumed_engine_are_all_settled) {
    // Orders 3 and 4 are given up on, a second each, before order 5 brings
    // their answers; a loop that took one frame a pass would stay two behind.
    StandInEngine engine({.first_held = 3, .resume_at = 5});
    BaseModel model = new_base_model(test::model_config(40));
    ZmqBridge bridge("127.0.0.1", engine.order_port(), engine.feedback_port(), reserve_free_port());
    ASSERT_TRUE(bridge.connect());
    const ZmqLoopStats stats = run_zmq_loop(model, bridge, 4.0);
    engine.stop();

    ASSERT_TRUE(engine.subscribed()) << "the loop never subscribed to the feedback";
    ASSERT_GT(engine.orders(), 5U) << "the loop never got past the held orders";
    // Only the answer to the last order may still be on its way at the end.
    EXPECT_LE(engine.published() - stats.feedback_received, 1U)
        << engine.published() << " frames published, " << stats.feedback_received << " settled";
}

}  // namespace
}  // namespace qorv::trader
