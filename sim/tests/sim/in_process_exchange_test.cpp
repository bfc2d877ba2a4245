/*
 * Runs the engine inside the test's own process and talks to it through the trader's calls.
 * InProcessExchange is checked as a whole: start-up commands, control replies, the frame that
 * answers each order, refusals while the engine is stopped, and the closing of the recorded run.
 * LockstepIo, which queues feedback frames and passes on monitoring updates, is then checked
 * alone. Orders are accepted only between initialise_engine and stop_engine, so most exchange
 * tests begin with the first of these.
 */
#include "sim/in_process_exchange.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/engine_setup.hpp"
#include "support/temp_dir.hpp"

namespace qorv::sim {
namespace {

using trader::AgentOrder;
using trader::FeedbackFrame;

// Records into the given directory with all three tables switched on, because the closing test
// reads their totals from the manifest. Passive pricing is what makes a trade take the resting
// order's price.
engine::Config tick_config(const std::filesystem::path& data_dir) {
    engine::Config config;
    config.engine.mode = engine::EngineMode::Tick;
    config.engine.stocks = {"QORV"};
    config.matching.price_mode = engine::PriceMode::Passive;
    config.matching.price_scale = 100;
    // What the file says of feedback is what the trader's commands replace.
    config.feedback.frequency = engine::LegacyFrequency::PerBatch;
    config.persistence.enabled = true;
    config.persistence.data_dir = data_dir.string();
    config.persistence.trade_intents.enabled = true;
    config.persistence.lob_snapshots.enabled = true;
    config.persistence.trade_records.enabled = true;
    return config;
}

// The quantity is left at AgentOrder's default, so two orders made here have the same size and one
// can take the other whole. Orders 1 and 2 belong to traders 1 and 2.
AgentOrder limit(std::uint64_t order_id, trader::Side side, double price, std::uint64_t timestamp) {
    AgentOrder order;
    order.order_id = order_id;
    order.trader_id = order_id % 7;
    order.side = side;
    order.price = price;
    order.timestamp = timestamp;
    return order;
}

class InProcessExchangeTest : public testing_support::TempDirTest {
protected:
    // Throws when creation fails, as a fatal assertion cannot be used in a function that returns a
    // value; the test framework reports the exception as a failure.
    InProcessExchange exchange() {
        auto created = InProcessExchange::create(tick_config(dir_));
        if (!created) throw std::runtime_error(created.error());
        return std::move(*created);
    }

    nlohmann::json manifest(const std::filesystem::path& run_dir) {
        std::ifstream in(run_dir / "manifest.json");
        return nlohmann::json::parse(in);
    }
};

TEST_F(InProcessExchangeTest, the_traders_start_up_commands_set_the_engine_up_through_its_own_control_handling) {
    InProcessExchange ex = exchange();
    EXPECT_EQ(ex.engine().life_state, engine::LifeState::Stopped);
    trader::initialise_engine(ex);

    const engine::Engine& engine = ex.engine();
    EXPECT_EQ(engine.life_state, engine::LifeState::Running);
    // The configuration asked for PerBatch, so PerOrder can only have come from the trader's
    // commands.
    EXPECT_EQ(engine.feedback.frequency, engine::LegacyFrequency::PerOrder);
    EXPECT_TRUE(engine.feedback.full_lob);
    EXPECT_TRUE(engine.feedback.trades);
    EXPECT_FALSE(engine.feedback.lob_delta);
    // Fatal, because the next line reads through both pointers.
    ASSERT_TRUE(engine.persistence_runtime && engine.persistence_runtime->run) << "Reset opened no run";
    EXPECT_EQ(manifest(engine.persistence_runtime->run->run_dir)["status"], "open");
    // run_sim passes this answer on as await_every_answer, which sets whether the loop waits for a
    // frame after each order.
    EXPECT_TRUE(trader::ask_engine_clock(ex).answers_every_order);
}

TEST_F(InProcessExchangeTest, replies_come_back_as_the_control_socket_gives_them_parse_errors_included) {
    InProcessExchange ex = exchange();
    const auto started = ex.send_command("Start");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, R"({"Ok":{"message":"Engine started"}})");
    const auto speed = ex.send_param_command({{"SetSpeed", {{"speed", 2.5}}}});
    ASSERT_TRUE(speed) << speed.error();
    EXPECT_EQ(*speed, R"({"Ok":{"message":"Speed set to 2.5"}})");
    const auto unknown = ex.send_command("NoSuchCommand");
    // A refused command is still a delivered reply: the Result succeeds and the engine's error is
    // in the text.
    ASSERT_TRUE(unknown) << unknown.error();
    // A search backwards from position 0 can match only at the start, so this tests the prefix and
    // leaves the parser's own wording open.
    EXPECT_EQ(unknown->rfind(R"({"Error":{"message":"Parse error: )", 0), 0U) << *unknown;
}

TEST_F(InProcessExchangeTest, each_order_is_answered_by_one_frame_with_the_book_and_its_trades_before_send_returns) {
    InProcessExchange ex = exchange();
    trader::initialise_engine(ex);
    FeedbackFrame frame;
    // The start-up commands must leave no frame queued, or every later frame would be taken for
    // the answer to the wrong order.
    EXPECT_FALSE(ex.recv_feedback(frame)) << "a frame before any order";

    ASSERT_TRUE(ex.send_order(limit(1, trader::Side::Buy, 4990.0, 10)));
    ASSERT_TRUE(ex.try_recv_feedback(frame));
    EXPECT_EQ(frame.bid_prices, std::vector<double>{4990.0});
    EXPECT_TRUE(frame.ask_prices.empty());
    EXPECT_TRUE(frame.trades.empty());
    EXPECT_FALSE(ex.recv_feedback(frame)) << "a second frame for one order";

    // A sell at 4980 crosses the resting bid at 4990. The trade is made at 4990, the resting
    // price, and carries the timestamp of the incoming order, 11.
    ASSERT_TRUE(ex.send_order(limit(2, trader::Side::Sell, 4980.0, 11)));
    ASSERT_TRUE(ex.recv_feedback(frame));
    EXPECT_TRUE(frame.bid_prices.empty()) << "the bid was not taken";
    ASSERT_EQ(frame.trades.size(), 1U);
    EXPECT_EQ(frame.trades[0].price, 4990.0);
    EXPECT_EQ(frame.trades[0].buyer_order_id, 1);
    EXPECT_EQ(frame.trades[0].seller_order_id, 2);
    EXPECT_EQ(frame.trades[0].timestamp, 11);
    EXPECT_EQ(ex.engine().total_trades, 1U);
}

TEST_F(InProcessExchangeTest, an_order_to_an_engine_that_does_not_run_is_refused_and_leaves_nothing_waiting) {
    InProcessExchange ex = exchange();
    const auto before_start = ex.send_order(limit(1, trader::Side::Buy, 4990.0, 10));
    ASSERT_FALSE(before_start);
    EXPECT_EQ(before_start.error(), "the engine is not running");

    trader::initialise_engine(ex);
    trader::stop_engine(ex);
    EXPECT_FALSE(ex.send_order(limit(2, trader::Side::Buy, 4990.0, 10)));
    FeedbackFrame frame;
    EXPECT_FALSE(ex.recv_feedback(frame));
    // Neither the order before the start nor the one after the stop was counted as processed.
    EXPECT_EQ(ex.engine().stats.total_orders_processed, 0U);
}

TEST_F(InProcessExchangeTest, stop_closes_the_recorded_run_with_every_order_in_it) {
    InProcessExchange ex = exchange();
    trader::initialise_engine(ex);
    // Copied before the stop, since the run it is read from is gone afterwards.
    const std::filesystem::path run_dir = ex.engine().persistence_runtime->run->run_dir;
    for (std::uint64_t i = 1; i <= 50; ++i) {
        // Odd ids sell and even ids buy at 4990 to 4994, so some orders trade and others rest:
        // order 2 buys at 4992 and meets order 1's sell at 4991.
        ASSERT_TRUE(ex.send_order(limit(i, i % 2 == 0 ? trader::Side::Buy : trader::Side::Sell,
                                        4990.0 + static_cast<double>(i % 5), i)));
    }
    trader::stop_engine(ex);

    EXPECT_FALSE(ex.engine().persistence_runtime && ex.engine().persistence_runtime->run);
    const nlohmann::json closed = manifest(run_dir);
    EXPECT_EQ(closed["status"], "closed");
    // One intent and one snapshot for each of the 50 orders, whether it traded or not.
    EXPECT_EQ(closed["totals"]["trade_intents"], 50) << closed.dump();
    EXPECT_EQ(closed["totals"]["lob_snapshots"], 50) << closed.dump();
}

// A feedback message that names `n` in its one refusal.
class NumberedFeedback {
public:
    // Keeps only a reference, so the LockstepIo must outlive this helper.
    explicit NumberedFeedback(LockstepIo& io) : io_(io) {}
    bool send(std::uint64_t n) {
        // The same refusal is overwritten on every send. Frames still waiting must therefore hold
        // their own copy, or they would all show the latest number.
        one_[0].order_id = n;
        engine::FeedbackParts parts;
        parts.rejections = engine::RingView<engine::Rejection>{one_, {}};
        return io_.take_feedback_parts(parts);
    }
    std::optional<std::uint64_t> take() {
        if (!io_.take_feedback(frame_)) return std::nullopt;
        EXPECT_EQ(frame_.rejections.size(), 1U);
        // An empty frame has already been recorded as a failure above; returning 0 avoids reading
        // past the end of the vector.
        return frame_.rejections.empty() ? 0 : frame_.rejections[0].order_id;
    }

private:
    LockstepIo& io_;
    std::vector<engine::Rejection> one_ = std::vector<engine::Rejection>(1);
    FeedbackFrame frame_;
};

TEST(LockstepIo, feedback_frames_wait_in_order_up_to_the_subscribers_limit) {
    LockstepIo io;
    NumberedFeedback feedback(io);
    // Taken one behind the sends for a while: the taken frames are reused,
    // and the order holds.
    std::uint64_t next_taken = 0;
    for (std::uint64_t n = 0; n < 300; ++n) {
        ASSERT_TRUE(feedback.send(n));
        // Two frames are taken for every three sent, the first at n = 1. After 300 sends 200 have
        // been taken and 100 still wait for the loop below.
        if (n % 3 != 0) {
            EXPECT_EQ(feedback.take(), next_taken++);
        }
    }
    while (const auto taken = feedback.take()) {
        EXPECT_EQ(*taken, next_taken++);
    }
    EXPECT_EQ(next_taken, 300U);

    // Past the limit a message is dropped, as a subscriber's full queue drops it.
    for (std::uint64_t n = 0; n < feedback_queue_limit; ++n) ASSERT_TRUE(feedback.send(n));
    // The result is not looked at; that the message was dropped shows in the numbers taken
    // afterwards.
    feedback.send(999'999);
    EXPECT_EQ(feedback.take(), 0U);
    // Taking frame 0 freed one place, so this message fits again. The queue then holds 1 up to the
    // limit, without 999'999 among them.
    ASSERT_TRUE(feedback.send(feedback_queue_limit));
    // Fatal, so a break in the order is reported once and not for every frame after it.
    for (std::uint64_t n = 1; n <= feedback_queue_limit; ++n) ASSERT_EQ(feedback.take(), n);
    EXPECT_EQ(feedback.take(), std::nullopt) << "a frame past the limit was kept";
}

TEST(LockstepIo, feedback_bytes_are_read_as_the_bridge_reads_them_and_a_frame_it_cannot_read_is_dropped) {
    LockstepIo io;
    std::vector<engine::Rejection> refused(1);
    refused[0].order_id = 42;
    engine::FeedbackParts parts;
    parts.rejections = engine::RingView<engine::Rejection>{refused, {}};
    std::vector<std::uint8_t> bytes;
    bytes.resize(engine::write_feedback(parts, bytes, 0));

    EXPECT_TRUE(io.send_feedback(bytes));
    EXPECT_FALSE(io.send_feedback(std::vector<std::uint8_t>{0xc1}));  // a byte no MessagePack value begins with
    FeedbackFrame frame;
    ASSERT_TRUE(io.take_feedback(frame));
    ASSERT_EQ(frame.rejections.size(), 1U);
    EXPECT_EQ(frame.rejections[0].order_id, 42U);
    // Only the readable message was queued; the refused byte left no empty frame behind.
    EXPECT_FALSE(io.take_feedback(frame));
}

TEST(LockstepIo, monitoring_updates_go_to_the_monitor_channel_when_there_is_one_and_are_dropped_when_it_is_full) {
    LockstepIo unwatched;
    // Without a sender there is nowhere to put an update, and the call says so by returning false.
    EXPECT_FALSE(unwatched.send_monitor_update(engine::MonitorUpdate{}));

    // Room for two updates and nothing read in between, so the third send finds the channel full
    // and returns at once.
    auto [sender, receiver] = bounded_channel<engine::MonitorUpdate>(2);
    LockstepIo watched(std::move(sender));
    EXPECT_TRUE(watched.send_monitor_update(engine::MonitorUpdate{}));
    EXPECT_TRUE(watched.send_monitor_update(engine::MonitorUpdate{}));
    EXPECT_FALSE(watched.send_monitor_update(engine::MonitorUpdate{}));
    EXPECT_TRUE(receiver.try_recv().item.has_value());
}

}  // namespace
}  // namespace qorv::sim
