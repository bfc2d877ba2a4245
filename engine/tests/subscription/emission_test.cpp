/*
 * Drives an engine through main_loop_pass on faked input and output, and checks when a feedback
 * document leaves and what it holds. A test feeds orders and BatchEnd items, the engine buffers
 * rows for the subscribed sections, and once the frequency makes a document due it lands in
 * io->documents and the buffers start again. Orders and cancels alike are numbered from 1 as they
 * are fed, which the expected sequence lists rely on. The closing cases test CappedBuffer and the
 * state reset directly, without an engine.
 */
#include "subscription/emission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../engine/fake_io.hpp"
#include "engine/run_loops.hpp"
#include "subscription/commands.hpp"
#include "subscription/state.hpp"

namespace qorv::engine {
namespace {

using nlohmann::json;
using testing::cancel_order;
using testing::limit_order;
using testing::TestEngine;

// A running tick-mode engine with a subscription set from `document`.
struct SubscribedEngine : TestEngine {
    // The subscription goes through the same command handler as in document_test.cpp, so the text
    // is parsed and checked. A refusal throws because gtest's ASSERT macros cannot be used in a
    // constructor; going on would leave a test without the subscription it is about.
    explicit SubscribedEngine(const std::string& document) {
        engine.life_state = LifeState::Running;
        const CommandResponse reply = handle_set_subscription(engine, cmd::SetSubscription{document});
        if (!std::holds_alternative<response::Ok>(reply)) {
            throw std::runtime_error("subscription refused: " + std::get<response::Error>(reply).message);
        }
    }

    // Queues the item and runs main-loop passes until the engine took it.
    void feed(OrderInput item) {
        // The loop ends only when the queue is empty, so the engine must be in a state in which it
        // takes orders. Anything a pass sends is in io->documents when feed() returns.
        io->orders.push_back(std::move(item));
        while (!io->orders.empty()) main_loop_pass(engine);
    }
    void idle_pass() { main_loop_pass(engine); }

    // Both lookups use at(), so a missing document or a document without trade_intents throws and
    // fails the test instead of reading out of range.
    std::vector<std::uint64_t> intent_sequences(std::size_t document) const {
        std::vector<std::uint64_t> out;
        for (const json& item : io->documents.at(document).at("trade_intents")) {
            out.push_back(item.at("sequence").get<std::uint64_t>());
        }
        return out;
    }
};

// A bare member without outer braces, meant to be pasted in by subscription(). The cumulative
// scope makes a document list every intent buffered since the previous one.
constexpr const char* intents_content = R"("content": {"trade_intents": {"scope": "cumulative"}})";

// The frequency is pasted in as raw JSON, so a plain name must bring its own quotes, as in
// R"("per_order")", while the object forms are passed as they are.
std::string subscription(const std::string& frequency, const std::string& content = intents_content) {
    return "{\"frequency\": " + frequency + ", " + content + "}";
}

TEST(SubscriptionEmission, per_order_sends_one_document_per_order_with_content) {
    SubscribedEngine t(subscription(R"("per_order")"));
    t.feed(limit_order(1, Side::Buy, 1.00, 5, 100));
    ASSERT_EQ(t.io->documents.size(), 1u);
    EXPECT_EQ(t.intent_sequences(0), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(t.io->documents[0].at("timestamp"), json(100));

    t.idle_pass();
    EXPECT_EQ(t.io->documents.size(), 1u) << "nothing new was buffered";
    t.feed(limit_order(2, Side::Buy, 1.00, 5, 200));
    ASSERT_EQ(t.io->documents.size(), 2u);
    EXPECT_EQ(t.intent_sequences(1), (std::vector<std::uint64_t>{2})) << "buffers start afresh after a document";
    EXPECT_EQ(t.engine.subscription.documents_sent, 2u);
}

// A cancel counts towards n like any order and has an intent row of its own, so it is the third
// item that makes the document due. The counter then starts at 0 again, and the two orders that
// follow stay below 3.
TEST(SubscriptionEmission, per_n_orders_comes_due_at_the_nth_order_and_restarts) {
    SubscribedEngine t(subscription(R"({"per_n_orders": {"n": 3}})"));
    t.feed(limit_order(1, Side::Buy, 1.00, 5, 10));
    t.feed(limit_order(2, Side::Buy, 1.00, 5, 20));
    EXPECT_TRUE(t.io->documents.empty());
    t.feed(cancel_order(1, Side::Buy, 30));
    ASSERT_EQ(t.io->documents.size(), 1u);
    EXPECT_EQ(t.intent_sequences(0), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(t.io->documents[0].at("sequence_first"), json(1));
    EXPECT_EQ(t.io->documents[0].at("sequence_last"), json(3));
    EXPECT_EQ(t.engine.subscription.orders_since_document, 0u);

    t.feed(limit_order(4, Side::Buy, 1.00, 5, 40));
    t.feed(limit_order(5, Side::Buy, 1.00, 5, 50));
    EXPECT_EQ(t.io->documents.size(), 1u);
}

// The interval is given in milliseconds and the times in microseconds, so 50 means 50'000. Before
// the first document the time is counted from 0, which makes 49'999 one microsecond short. The
// BatchEnd shows that time carried by something other than an order also makes a document due.
TEST(SubscriptionEmission, per_time_interval_counts_engine_milliseconds) {
    SubscribedEngine t(subscription(R"({"per_time_interval": {"interval": 50}})"));
    t.feed(limit_order(1, Side::Buy, 1.00, 5, 49'999));
    EXPECT_TRUE(t.io->documents.empty()) << "49.999 ms after the last document";
    t.feed(BatchEnd{50'000});
    ASSERT_EQ(t.io->documents.size(), 1u);
    EXPECT_EQ(t.io->documents[0].at("timestamp"), json(50'000));
    EXPECT_EQ(t.engine.subscription.last_document_time_us, 50'000u);

    // A clock that goes back counts as no time elapsed.
    t.feed(limit_order(2, Side::Buy, 1.00, 5, 10));
    EXPECT_EQ(t.io->documents.size(), 1u);
    t.feed(limit_order(3, Side::Buy, 1.00, 5, 100'000));
    EXPECT_EQ(t.io->documents.size(), 2u);
}

TEST(SubscriptionEmission, same_timestamp_flush_sends_the_previous_timestamps_content_stamped_with_the_new_one) {
    SubscribedEngine t(subscription(R"("per_same_timestamp")"));
    // Equal timestamps gather into one group, and only an order with a different timestamp closes
    // it. The group's two rows therefore leave when order 3 arrives at 7, before that order's own
    // row is buffered.
    t.feed(limit_order(1, Side::Buy, 1.00, 5, 5));
    t.feed(limit_order(2, Side::Buy, 1.00, 5, 5));
    t.feed(BatchEnd{5});
    EXPECT_TRUE(t.io->documents.empty()) << "neither equal timestamps nor passes nor batch ends send";

    t.feed(limit_order(3, Side::Buy, 1.00, 5, 7));
    ASSERT_EQ(t.io->documents.size(), 1u);
    const json& doc = t.io->documents[0];
    EXPECT_EQ(doc.at("timestamp"), json(7));
    EXPECT_EQ(t.intent_sequences(0), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(doc.at("sequence_first"), json(1));
    EXPECT_EQ(doc.at("sequence_last"), json(3)) << "the book's sequence already counts the new order";
    // The order that caused the flush waits for the next one.
    ASSERT_EQ(t.engine.subscription.buffers.intents.size(), 1u);
    EXPECT_EQ(t.engine.subscription.buffers.intents[0].sequence, 3u);
}

TEST(SubscriptionEmission, same_timestamp_flush_sends_nothing_when_nothing_was_gathered) {
    // A lob section is read from the book when a document is built and buffers no rows, so the
    // change from 5 to 9 finds nothing gathered. The remembered timestamp must still move on to 9.
    SubscribedEngine t(subscription(R"("per_same_timestamp")", R"("content": {"lob": {"scope": "current"}})"));
    t.feed(limit_order(1, Side::Buy, 1.00, 5, 5));
    t.feed(limit_order(2, Side::Buy, 1.00, 5, 9));
    EXPECT_TRUE(t.io->documents.empty());
    EXPECT_EQ(t.engine.subscription.current_batch_timestamp, std::optional<std::uint64_t>(9));
}

// Stats alone buffer no rows either, yet a document is sent here: for per_batch it is enough that
// orders were processed since the last one. The volume of 2 is the buy of 2 against the resting
// sell of 5.
TEST(SubscriptionEmission, per_batch_sends_at_batch_ends_after_activity_only) {
    SubscribedEngine t(subscription(R"("per_batch")", R"("content": {"stats": {"fields": ["day_volume"]}})"));
    t.feed(BatchEnd{10});
    EXPECT_TRUE(t.io->documents.empty()) << "an empty batch sends nothing";

    t.feed(limit_order(1, Side::Sell, 1.00, 5, 20));
    t.feed(limit_order(2, Side::Buy, 1.00, 2, 20));
    t.idle_pass();
    EXPECT_TRUE(t.io->documents.empty()) << "per_batch is never due on a pass";

    t.feed(BatchEnd{30});
    ASSERT_EQ(t.io->documents.size(), 1u);
    EXPECT_EQ(t.io->documents[0].at("timestamp"), json(30));
    EXPECT_EQ(t.io->documents[0].at("stats"), json({{"day_volume", 2}}));
}

TEST(SubscriptionEmission, buffers_fill_only_for_the_sections_asked_for) {
    // With n at 1000 no document comes due during the test, so the buffers are not emptied before
    // they are inspected.
    SubscribedEngine t(subscription(R"({"per_n_orders": {"n": 1000}})",
                                    R"("content": {"trade_records": {"scope": "cumulative"}})"));
    t.feed(limit_order(1, Side::Sell, 1.00, 5, 1));
    t.feed(limit_order(2, Side::Buy, 1.00, 2, 2));
    t.feed(cancel_order(9, Side::Buy, 3));
    const SubscriptionBuffers& b = t.engine.subscription.buffers;
    EXPECT_TRUE(b.intents.empty());
    EXPECT_TRUE(b.book_changes.empty());
    // Order 1 only rests and leaves no record. The fill by order 2 gives code 1, and cancelling
    // the unknown order 9 gives -6. The order counter below still reaches 3, since it counts
    // orders and not rows.
    ASSERT_EQ(b.trade_records.size(), 2u);
    EXPECT_EQ(b.trade_records[0].result_code, 1);
    EXPECT_EQ(b.trade_records[1].result_code, -6);
    EXPECT_EQ(t.engine.subscription.orders_since_document, 3u);
}

TEST(SubscriptionEmission, book_changes_keep_an_entry_per_order_even_without_changes) {
    SubscribedEngine t(subscription(R"({"per_n_orders": {"n": 1000}})",
                                    R"("content": {"lob_delta": {"scope": "cumulative"}})"));
    t.feed(limit_order(1, Side::Sell, 1.00, 5, 1));
    t.feed(cancel_order(9, Side::Buy, 2));
    t.feed(limit_order(2, Side::Buy, 1.00, 2, 3));
    const auto& entries = t.engine.subscription.buffers.book_changes;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].changes, (std::vector<LobChange>{change::Add{Side::Sell, 1.0, 5, 1}}));
    // The failed cancel changed nothing in the book but keeps its place, so entry positions line
    // up with sequences. Order 2 is filled completely and never rests, so the third entry has just
    // the Modify of order 1 by -2 and no Add.
    EXPECT_TRUE(entries[1].changes.empty());
    EXPECT_EQ(entries[2].changes, (std::vector<LobChange>{change::Modify{Side::Sell, 1.0, -2, 1}}));
    EXPECT_EQ(entries[2].sequence, 3u);
}

TEST(SubscriptionEmission, no_subscription_means_no_documents_and_no_buffering) {
    TestEngine t;
    t.engine.life_state = LifeState::Running;
    t.io->orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 1));
    t.io->orders.push_back(BatchEnd{2});
    while (!t.io->orders.empty()) main_loop_pass(t.engine);
    EXPECT_TRUE(t.io->documents.empty());
    EXPECT_EQ(t.engine.subscription.orders_since_document, 0u);
}

// push() returns true only for the first entry dropped since the buffer was created or cleared, so
// a caller can warn once instead of at each further push. With a cap of 3, pushing 4 drops 1 and
// returns true, and pushing 5 drops 2 and returns false, which leaves 3, 4, 5.
TEST(CappedBuffer, drops_the_oldest_once_full_and_warns_once_per_episode) {
    CappedBuffer<int> buffer(3);
    EXPECT_FALSE(buffer.push(1));
    EXPECT_FALSE(buffer.push(2));
    EXPECT_FALSE(buffer.push(3));
    EXPECT_TRUE(buffer.push(4)) << "first drop of the episode";
    EXPECT_FALSE(buffer.push(5));
    ASSERT_EQ(buffer.size(), 3u);
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(buffer[1], 4);
    EXPECT_EQ(buffer.back(), 5);

    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    for (int v : {6, 7, 8}) EXPECT_FALSE(buffer.push(v));
    EXPECT_TRUE(buffer.push(9)) << "a new episode after clear() warns again";
    EXPECT_EQ(buffer[0], 7);
}

TEST(CappedBuffer, subscription_buffers_are_capped_at_a_million_entries) {
    SubscriptionState state;
    EXPECT_EQ(state.buffers.intents.cap(), 1'000'000u);
    EXPECT_EQ(state.buffers.trade_records.cap(), 1'000'000u);
    EXPECT_EQ(state.buffers.book_changes.cap(), 1'000'000u);
}

// What was gathered for the next document goes, including the batch timestamp, so a later order is
// not compared with a time from before the reset. The subscription itself and the count of
// documents already sent stay.
TEST(SubscriptionState, reset_drops_content_and_batch_timestamp_but_keeps_the_subscription) {
    SubscriptionState state;
    state.subscription = Subscription{frequency::PerSameTimestamp{}, {}};
    state.buffers.intents.push(TradeIntentRow{});
    state.orders_since_document = 4;
    state.current_batch_timestamp = 12;
    state.documents_sent = 2;
    reset_subscription_content(state);
    EXPECT_FALSE(state.buffers.any());
    EXPECT_EQ(state.orders_since_document, 0u);
    EXPECT_FALSE(state.current_batch_timestamp);
    EXPECT_TRUE(state.subscription);
    EXPECT_EQ(state.documents_sent, 2u);
}

}  // namespace
}  // namespace qorv::engine
