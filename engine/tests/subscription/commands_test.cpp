/*
 * Checks how an engine's subscription gets replaced by a document command and how the older
 * feedback commands then adjust it. The tests put a subscription into a fresh engine, run a
 * handler, and compare the frequency, content and delivery state left behind. Most call the
 * follow-up functions directly; the later ones send commands through the control handler, where
 * the legacy settings and the subscription are both updated. The two keep separate rules for
 * names, so one command can be accepted by one side and ignored by the other.
 */
#include "subscription/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../engine/fake_io.hpp"
#include "engine/control.hpp"
#include "engine/engine.hpp"

namespace qorv::engine {
namespace {

using testing::TestEngine;

// Folds both alternatives into one string, so a single comparison checks the kind of reply and its
// exact wording. A response holding neither alternative would make std::get throw and fail the
// test.
std::string reply_text(const CommandResponse& r) {
    if (const auto* ok = std::get_if<response::Ok>(&r)) return "Ok: " + ok->message;
    return "Error: " + std::get<response::Error>(r).message;
}

// Starting point that tests copy into an engine. It has both a frequency and a lob member, so an
// unwanted change to either half shows up in a comparison.
const Subscription per_order_with_lob{frequency::PerOrder{}, {.lob = LobSpec{scope::Current{}, 10}}};

TEST(SetSubscription, replaces_the_subscription_whole_and_removes_the_batch_timestamp) {
    TestEngine t;
    SubscriptionState& s = t.engine.subscription;
    s.subscription = per_order_with_lob;
    s.current_batch_timestamp = 55;
    s.buffers.intents.push(TradeIntentRow{});
    s.orders_since_document = 3;

    // The array form gives the frequency by position and omits the content. The expected content
    // is empty, which proves the earlier lob member is not merged into the new subscription.
    const CommandResponse r = handle_set_subscription(t.engine, cmd::SetSubscription{R"(["per_batch"])"});
    EXPECT_EQ(reply_text(r), "Ok: Subscription updated");
    EXPECT_EQ(s.subscription, (Subscription{frequency::PerBatch{}, {}}));
    EXPECT_FALSE(s.current_batch_timestamp);
    EXPECT_EQ(s.buffers.intents.size(), 1u) << "buffers stay";
    EXPECT_EQ(s.orders_since_document, 3u) << "the orders count stays";
}

// Covers both stages of refusal, parsing and then validation. The batch timestamp must survive
// too, because it is removed only when a new subscription is accepted.
TEST(SetSubscription, a_refused_document_keeps_the_previous_subscription) {
    TestEngine t;
    SubscriptionState& s = t.engine.subscription;
    s.subscription = per_order_with_lob;
    s.current_batch_timestamp = 55;

    // The first closing brace, at column 26, already completes the document. The second one, at
    // column 28, is the trailing character reported.
    EXPECT_EQ(reply_text(handle_set_subscription(t.engine, cmd::SetSubscription{R"({"frequency": "per_order"} })"})),
              "Error: Subscription parse failed: trailing characters at line 1 column 28");
    // This document is well-formed JSON, so it passes the parser and is refused by the rule on
    // empty field lists.
    EXPECT_EQ(reply_text(handle_set_subscription(
                  t.engine, cmd::SetSubscription{R"({"frequency": "per_order", "content": {"stats": {"fields": []}}})"})),
              "Error: Subscription validation failed: stats.fields must not be empty");
    EXPECT_EQ(s.subscription, per_order_with_lob);
    EXPECT_EQ(s.current_batch_timestamp, std::optional<std::uint64_t>(55));
}

TEST(SetSubscription, refused_without_a_previous_subscription_leaves_none) {
    TestEngine t;
    EXPECT_EQ(reply_text(handle_set_subscription(t.engine, cmd::SetSubscription{""})),
              "Error: Subscription parse failed: EOF while parsing a value at line 1 column 0");
    EXPECT_FALSE(t.engine.subscription.subscription);
}

TEST(FrequencyFromName, follows_exact_lower_case_names_only) {
    struct Case {
        const char* text;
        std::optional<Frequency> expected;
    };
    const Case cases[] = {
        {"per_order", frequency::PerOrder{}},
        {"per_batch", frequency::PerBatch{}},
        {"per_same_timestamp", frequency::PerSameTimestamp{}},
        {"per_n_orders", frequency::PerNOrders{7}},
        {"per_interval", frequency::PerTimeInterval{40}},
        {"per_time_interval", frequency::PerTimeInterval{40}},
        {"on_demand", std::nullopt},
        {"PER_BATCH", std::nullopt},
        {"", std::nullopt},
    };
    // The arguments 7 and 40 are the order count and the interval in milliseconds. They differ so
    // that swapping them would fail the per_n_orders and interval cases.
    for (const auto& c : cases) EXPECT_EQ(frequency_from_name(c.text, 7, 40), c.expected) << c.text;
}

TEST(LegacyFollowUps, set_feedback_freq_changes_a_set_subscription_by_the_text_as_sent) {
    struct Case {
        const char* sent;
        Frequency expected;
    };
    // The starting frequency is PerOrder, so that value as the expected result means the text was
    // ignored.
    const Case cases[] = {
        {"PER_BATCH", frequency::PerOrder{}},  // unchanged: not lower case
        {"on_demand", frequency::PerOrder{}},  // unchanged
        {"per_time_interval", frequency::PerTimeInterval{40}},  // the reply is an Error, yet it applies
        {"per_n_orders", frequency::PerNOrders{7}},
        {"per_same_timestamp", frequency::PerSameTimestamp{}},
    };
    // A new engine per case keeps one case's frequency from hiding a missing change in the next.
    for (const auto& c : cases) {
        TestEngine t;
        t.engine.feedback.n_orders = 7;
        t.engine.feedback.interval_ms = 40;
        t.engine.subscription.subscription = per_order_with_lob;
        follow_set_feedback_freq(t.engine, c.sent);
        EXPECT_EQ(t.engine.subscription.subscription->frequency, c.expected) << c.sent;
        EXPECT_EQ(t.engine.subscription.subscription->content, per_order_with_lob.content) << c.sent;
    }
}

TEST(LegacyFollowUps, set_feedback_content_converts_the_list_in_order) {
    const StatsSpec legacy_stats{{"mid", "spread", "last", "day_volume", "n_trades_session"}};
    struct Case {
        const char* name;
        LegacyFrequency legacy;
        std::vector<std::string> list;
        ContentSpec expected;
    };
    const ContentSpec unchanged = per_order_with_lob.content;
    // Both lob flags write the same member, so the last one in the list wins: best_prices gives
    // depth 1, full_lob gives the configured 25. One unknown flag refuses the whole list, so the
    // valid "trades" before it has no effect either.
    const Case cases[] = {
        {"full_lob then best_prices", LegacyFrequency::PerOrder, {"full_lob", "best_prices"},
         {.lob = LobSpec{scope::Current{}, 1}}},
        {"best_prices then full_lob", LegacyFrequency::PerOrder, {"best_prices", "full_lob"},
         {.lob = LobSpec{scope::Current{}, 25}}},
        {"every flag", LegacyFrequency::PerBatch, {"stats", "trades", "lob_delta"},
         {.lob_delta = LobDeltaSpec{scope::Cumulative{}},
          .trade_records = RecordsSpec{scope::Cumulative{}, std::string("all")},
          .stats = legacy_stats}},
        {"empty list empties the content", LegacyFrequency::PerOrder, {}, {}},
        {"an unknown flag leaves it unchanged", LegacyFrequency::PerOrder, {"trades", "bogus"}, unchanged},
        {"on_demand cannot convert", LegacyFrequency::OnDemand, {"trades"}, unchanged},
    };
    for (const auto& c : cases) {
        TestEngine t;
        t.engine.feedback.frequency = c.legacy;
        // Differs from the depth of 10 in the starting subscription, so a converted full_lob can't
        // be mistaken for unchanged content.
        t.engine.feedback.lob_depth = 25;
        t.engine.subscription.subscription = per_order_with_lob;
        follow_set_feedback_content(t.engine, c.list);
        EXPECT_EQ(t.engine.subscription.subscription->content, c.expected) << c.name;
        EXPECT_EQ(t.engine.subscription.subscription->frequency, per_order_with_lob.frequency)
            << c.name << ": the converted frequency is not used";
    }
}

TEST(LegacyFollowUps, subscription_from_legacy_names_its_refusals) {
    auto on_demand = subscription_from_legacy(LegacyFrequency::OnDemand, {}, 1, 1, 1);
    ASSERT_FALSE(on_demand);
    EXPECT_EQ(on_demand.error(), "on_demand frequency is removed; use per_time_interval");
    auto bogus = subscription_from_legacy(LegacyFrequency::PerInterval, {"full_lob", "bogus"}, 1, 1, 1);
    ASSERT_FALSE(bogus);
    EXPECT_EQ(bogus.error(), "unknown legacy content flag: bogus");
    // The last three arguments are order count, interval and depth. A plain narrowing of 2^40 to
    // 32 bits would give 0, so the expected 4294967295 shows that the depth is clamped.
    auto ok = subscription_from_legacy(LegacyFrequency::PerInterval, {"full_lob"}, 3, 60, 1ull << 40);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->frequency, Frequency(frequency::PerTimeInterval{60}));
    EXPECT_EQ(ok->content.lob->depth, 4294967295u) << "a legacy depth beyond the subscription's range saturates";
}

// Each follow-up writes its value only if the subscription already has the member it belongs to.
// With PerNOrders the 77 is ignored; with PerTimeInterval the 9 is.
TEST(LegacyFollowUps, depth_n_and_interval_change_only_matching_members) {
    TestEngine t;
    SubscriptionState& s = t.engine.subscription;
    s.subscription = Subscription{frequency::PerNOrders{5}, {.lob = LobSpec{scope::Current{}, 10}}};
    follow_set_lob_depth(t.engine, 0);
    follow_set_feedback_n_orders(t.engine, 9);
    follow_set_feedback_interval_ms(t.engine, 77);
    EXPECT_EQ(s.subscription->content.lob->depth, 0u) << "depth 0 is stored";
    EXPECT_EQ(s.subscription->frequency, Frequency(frequency::PerNOrders{9}));

    s.subscription = Subscription{frequency::PerTimeInterval{5}, {}};
    follow_set_lob_depth(t.engine, 3);
    follow_set_feedback_n_orders(t.engine, 9);
    follow_set_feedback_interval_ms(t.engine, 77);
    EXPECT_FALSE(s.subscription->content.lob) << "no lob member is created";
    EXPECT_EQ(s.subscription->frequency, Frequency(frequency::PerTimeInterval{77}));
}

TEST(LegacyFollowUps, do_nothing_without_a_subscription) {
    TestEngine t;
    follow_set_feedback_freq(t.engine, "per_order");
    follow_set_feedback_content(t.engine, {"trades"});
    follow_set_lob_depth(t.engine, 3);
    follow_set_feedback_n_orders(t.engine, 3);
    follow_set_feedback_interval_ms(t.engine, 3);
    EXPECT_FALSE(t.engine.subscription.subscription);
}

// Through the engine's control handler, as a client reaches it: the reply
// goes out first, then the follow-up changes the subscription.
TEST(LegacyFollowUps, commands_change_a_set_subscription_even_when_answered_with_an_error) {
    TestEngine t;
    Engine& e = t.engine;
    // Returns the newest reply, so it relies on the command having produced one; otherwise back()
    // would give an earlier reply or read an empty container.
    auto send = [&](ControlCommand command) {
        handle_control_command(e, std::move(command));
        return reply_text(t.io->responses.back());
    };
    EXPECT_EQ(send(cmd::SetSubscription{R"({"frequency": "per_order", "content": {"lob": ["current"]}})"}),
              "Ok: Subscription updated");
    // The subscription is per_order here, so its frequency does not change yet. The 35 is kept in
    // the feedback settings and is picked up when per_time_interval arrives.
    send(cmd::SetFeedbackIntervalMs{35});

    EXPECT_EQ(send(cmd::SetFeedbackFreq{"per_time_interval"}),
              "Error: Invalid feedback frequency 'per_time_interval': Unknown frequency: per_time_interval");
    EXPECT_EQ(e.feedback.frequency, LegacyFrequency::PerOrder) << "the legacy frequency stays";
    EXPECT_EQ(e.subscription.subscription->frequency, Frequency(frequency::PerTimeInterval{35}));

    // The reverse of the previous step: the legacy side accepts upper case, while the subscription
    // side matches exact lower-case names and keeps its interval.
    EXPECT_EQ(send(cmd::SetFeedbackFreq{"PER_BATCH"}), "Ok: Feedback frequency set to PER_BATCH");
    EXPECT_EQ(e.subscription.subscription->frequency, Frequency(frequency::PerTimeInterval{35}));

    EXPECT_EQ(send(cmd::SetFeedbackContent{{"trades", "bogus"}}), R"(Ok: Feedback content set to ["trades", "bogus"])");
    EXPECT_TRUE(e.feedback.trades);
    // The document named no depth for lob, so the 10 comes from parsing it.
    EXPECT_EQ(e.subscription.subscription->content.lob, (LobSpec{scope::Current{}, 10})) << "content unchanged";

    EXPECT_EQ(send(cmd::SetFeedbackContent{{"best_prices", "trades"}}),
              R"(Ok: Feedback content set to ["best_prices", "trades"])");
    EXPECT_EQ(e.subscription.subscription->content,
              (ContentSpec{.lob = LobSpec{scope::Current{}, 1},
                           .trade_records = RecordsSpec{scope::Cumulative{}, std::string("all")}}));

    // This sets the legacy frequency to OnDemand, which makes the next conversion fail. Under
    // another legacy frequency the empty list would have emptied the content.
    EXPECT_EQ(send(cmd::SetFeedbackFreq{"on_demand"}), "Ok: Feedback frequency set to on_demand");
    EXPECT_EQ(send(cmd::SetFeedbackContent{{}}), "Ok: Feedback content set to []");
    EXPECT_TRUE(e.subscription.subscription->content.lob) << "on_demand cannot convert, the content stays";
}

TEST(LegacyFollowUps, reset_keeps_the_subscription_and_drops_its_content) {
    TestEngine t;
    Engine& e = t.engine;
    handle_control_command(e, cmd::SetSubscription{R"({"frequency": "per_same_timestamp",
        "content": {"trade_intents": {"scope": "cumulative"}}})"});
    e.subscription.buffers.intents.push(TradeIntentRow{});
    // Set after the subscription command, because accepting a subscription removes the batch
    // timestamp and would leave the reset nothing to clear.
    e.subscription.current_batch_timestamp = 9;
    e.subscription.orders_since_document = 1;
    handle_control_command(e, cmd::Reset{});
    EXPECT_TRUE(e.subscription.subscription);
    EXPECT_FALSE(e.subscription.buffers.any());
    EXPECT_FALSE(e.subscription.current_batch_timestamp);
    EXPECT_EQ(e.subscription.orders_since_document, 0u);
}

}  // namespace
}  // namespace qorv::engine
