/*
 * Exercises text-to-time parsing, engine construction, the enum name tables and the mapping from
 * session phase to trading rule. Construction tests derive a Config from tick_config or
 * schedule_config, build an engine with Engine::create or TestEngine, then read its fields
 * directly without starting it. Error texts are compared word for word, so rewording a message in
 * the engine fails these tests. The phase lookup test goes one step further and writes the
 * simulated time and day into the engine by hand.
 */
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include "fake_io.hpp"

namespace qorv::engine {
namespace {

using testing::FakeIo;
using testing::FakeIoState;
using testing::TestEngine;
using testing::tick_config;

// The 64-bit type matters: 09:30:00 is 34,200 s, or 34,200,000,000 us, and that product would
// overflow a 32-bit int if this constant were one.
constexpr std::uint64_t us_per_s = 1'000'000;

// A row sets either micros or error, never both. The loop picks its branch from micros, so a
// failure row must leave it as nullopt.
struct HmsCase {
    const char* text;
    std::optional<std::uint64_t> micros;
    const char* error;
};

// The field count is checked first, so "9:30" is a format error, while "09:00:" still has three
// fields and fails on its empty second. Fields are then read from the left, which is why
// "aa:bb:cc" blames the hour. A leading plus and extra zeros are accepted, but a minus or a space
// is not. 18446744073709551615 still fits in 64 bits and so gets as far as the range check;
// 99999999999999999999 does not fit and is an invalid hour.
TEST(ParseHmsToUs, reads_times_and_reports_the_first_failed_check) {
    const HmsCase cases[] = {
        {"09:30:00", (9 * 3600 + 30 * 60) * us_per_s, nullptr},
        {"11:30:00", (11 * 3600 + 30 * 60) * us_per_s, nullptr},
        {"00:00:00", 0, nullptr},
        {"23:59:59", (23 * 3600 + 59 * 60 + 59) * us_per_s, nullptr},
        {"9:5:0", (9 * 3600 + 5 * 60) * us_per_s, nullptr},
        {"+9:30:00", (9 * 3600 + 30 * 60) * us_per_s, nullptr},
        {"0009:0030:0000", (9 * 3600 + 30 * 60) * us_per_s, nullptr},
        {"9:30", std::nullopt, "Invalid time format '9:30', expected HH:MM:SS"},
        {"09:30:00:00", std::nullopt, "Invalid time format '09:30:00:00', expected HH:MM:SS"},
        {"", std::nullopt, "Invalid time format '', expected HH:MM:SS"},
        {"aa:00:00", std::nullopt, "Invalid hour in 'aa:00:00'"},
        {":00:00", std::nullopt, "Invalid hour in ':00:00'"},
        {"+:00:00", std::nullopt, "Invalid hour in '+:00:00'"},
        {"-1:00:00", std::nullopt, "Invalid hour in '-1:00:00'"},
        {" 9:00:00", std::nullopt, "Invalid hour in ' 9:00:00'"},
        {"99999999999999999999:00:00", std::nullopt, "Invalid hour in '99999999999999999999:00:00'"},
        {"aa:bb:cc", std::nullopt, "Invalid hour in 'aa:bb:cc'"},
        {"09:x:00", std::nullopt, "Invalid minute in '09:x:00'"},
        {"09:00:xx", std::nullopt, "Invalid second in '09:00:xx'"},
        {"09:00:", std::nullopt, "Invalid second in '09:00:'"},
        {"09:60:00", std::nullopt, "Time out of range: '09:60:00'"},
        {"24:00:00", std::nullopt, "Time out of range: '24:00:00'"},
        {"25:00:00", std::nullopt, "Time out of range: '25:00:00'"},
        {"09:00:60", std::nullopt, "Time out of range: '09:00:60'"},
        {"18446744073709551615:00:00", std::nullopt, "Time out of range: '18446744073709551615:00:00'"},
    };
    for (const auto& c : cases) {
        auto result = parse_hms_to_us(c.text);
        if (c.micros) {
            // ASSERT leaves the test before the dereference below can touch an empty result. The
            // streamed error() is evaluated only when the assertion fails, which is when an error
            // exists.
            ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error();
            EXPECT_EQ(*result, *c.micros) << c.text;
        } else {
            ASSERT_FALSE(result.has_value()) << c.text;
            EXPECT_EQ(result.error(), c.error) << c.text;
        }
    }
}

// Starts from the tick configuration and switches it to schedule mode. The speed of 2.5 differs
// from the 0.0 seen in tick mode, so tests can tell whether the value was taken over.
Config schedule_config(std::vector<SessionConfig> sessions) {
    Config config = tick_config();
    config.engine.mode = EngineMode::Schedule;
    config.schedule.speed = 2.5;
    config.schedule.sessions = std::move(sessions);
    return config;
}

struct ConstructionFailure {
    std::vector<SessionConfig> sessions;
    const char* error;
};

// The bracketed position counts from zero: in the first row session 0 passes and session 1 fails,
// giving [1]. A parse error is appended unchanged after that prefix. The end must be strictly
// later than the start, so 10:00:00 to 10:00:00 is refused.
TEST(EngineCreate, schedule_mode_refuses_the_first_bad_session_with_its_position) {
    const ConstructionFailure cases[] = {
        {{{"09:00:00", "10:00:00", AuctionKind::Continuous, false}, {"10:00:00", "25:00:00", AuctionKind::Continuous, false}},
         "Invalid session config [1]: Time out of range: '25:00:00'"},
        {{{"10:00:00", "10:00:00", AuctionKind::Continuous, false}},
         "Invalid session config [0]: Session end 10:00:00 must be after start 10:00:00"},
        {{{"9:30", "10:00:00", AuctionKind::Continuous, false}},
         "Invalid session config [0]: Invalid time format '9:30', expected HH:MM:SS"},
        {{{"09:00:00", "aa:00:00", AuctionKind::Continuous, false}},
         "Invalid session config [0]: Invalid hour in 'aa:00:00'"},
        // Texts are quoted exactly as configured, not normalised.
        {{{"+11:0:0", "9:00:00", AuctionKind::CallMatch, false}},
         "Invalid session config [0]: Session end 9:00:00 must be after start +11:0:0"},
        // Only the first failure is reported.
        {{{"09:00:00", "08:00:00", AuctionKind::Continuous, false}, {"xx", "yy", AuctionKind::Continuous, false}},
         "Invalid session config [0]: Session end 08:00:00 must be after start 09:00:00"},
    };
    for (const auto& c : cases) {
        // Declared before the result so that it is destroyed after it, and outlives any engine the
        // result might hold.
        VirtualPlatform platform;
        auto created = Engine::create(schedule_config(c.sessions),
                                      std::make_unique<FakeIo>(std::make_shared<FakeIoState>()), platform);
        ASSERT_FALSE(created.has_value()) << c.error;
        EXPECT_EQ(created.error(), c.error);
    }
}

// The same sessions would be refused in schedule mode. Here they neither fail creation nor reach
// the schedule, and the configured speed of 2.5 is not applied either.
TEST(EngineCreate, tick_mode_ignores_invalid_sessions) {
    Config config = schedule_config({{"10:00:00", "10:00:00", AuctionKind::Continuous, false},
                                     {"09:00:00", "25:00:00", AuctionKind::Continuous, false}});
    config.engine.mode = EngineMode::Tick;
    TestEngine t(config);
    EXPECT_TRUE(t.engine.schedule.empty());
    EXPECT_EQ(t.engine.speed, 0.0);
    EXPECT_EQ(t.engine.rule, TradingRule{rule::Continuous{}});
}

// Session texts become microsecond offsets from midnight, so 11:30:00 is stored as 41,400,000,000.
// One session may start exactly where the previous one ends.
TEST(EngineCreate, schedule_mode_builds_one_day_of_sessions_and_starts_closed) {
    TestEngine t(schedule_config({{"00:00:00", "11:30:00", AuctionKind::CallCollect, false},
                                  {"11:30:00", "15:00:00", AuctionKind::Continuous, true}}));
    const Engine& e = t.engine;
    // Must stop the test on failure, because schedule[0] is indexed below.
    ASSERT_EQ(e.schedule.size(), 1u);
    const std::vector<TradingSession> expected = {
        {0, (11 * 3600 + 30 * 60) * us_per_s, AuctionKind::CallCollect, false},
        {(11 * 3600 + 30 * 60) * us_per_s, 15 * 3600 * us_per_s, AuctionKind::Continuous, true},
    };
    EXPECT_EQ(e.schedule[0].sessions, expected);
    EXPECT_EQ(e.speed, 2.5);
    // Even though a session covers 00:00:00, the phase is computed only once
    // the engine starts.
    EXPECT_EQ(e.rule, TradingRule{rule::Reject{RejectReason::MarketClosed}});
    EXPECT_EQ(e.phase, SessionPhase::Closed);
    EXPECT_EQ(e.life_state, LifeState::Stopped);
}

TEST(EngineCreate, schedule_mode_without_sessions_has_one_empty_day) {
    Config config = schedule_config({});
    // Replaces the whole section, which also discards the helper's 2.5; the speed expected below
    // is therefore the default.
    config.schedule = ScheduleConfig{};
    TestEngine t(config);
    ASSERT_EQ(t.engine.schedule.size(), 1u);
    EXPECT_TRUE(t.engine.schedule[0].sessions.empty());
    EXPECT_EQ(t.engine.speed, 0.0);
}

// The value is raised to a floor, not rounded to a multiple: 5 becomes 10, while 11 stays 11.
TEST(EngineCreate, monitor_interval_is_at_least_10_ms) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 10}, {5, 10}, {10, 10}, {11, 11}, {100, 100}};
    for (auto [configured, effective] : cases) {
        Config config = tick_config();
        config.monitor.publish_interval_ms = configured;
        TestEngine t(config);
        EXPECT_EQ(t.engine.monitor_interval_ms, effective) << configured;
    }
}

TEST(EngineCreate, content_flags_follow_membership_of_the_content_list) {
    Config config = tick_config();
    // Trades appears twice to show that a repeated entry is harmless and does not toggle the flag
    // back off.
    config.feedback.content = {LegacyContentFlag::Trades, LegacyContentFlag::Stats, LegacyContentFlag::Trades};
    TestEngine t(config);
    const FeedbackSettings& f = t.engine.feedback;
    EXPECT_TRUE(f.trades);
    EXPECT_TRUE(f.stats);
    EXPECT_FALSE(f.full_lob);
    EXPECT_FALSE(f.lob_delta);
    EXPECT_FALSE(f.best_prices);

    config.feedback.content = {};
    TestEngine none(config);
    EXPECT_FALSE(none.engine.feedback.trades || none.engine.feedback.stats || none.engine.feedback.full_lob ||
                 none.engine.feedback.lob_delta || none.engine.feedback.best_prices);
}

// The numbers differ from one another, so a setting copied into the wrong field would show up.
TEST(EngineCreate, copies_settings_and_starts_everything_at_zero) {
    Config config = tick_config();
    config.matching.price_mode = PriceMode::Midpoint;
    config.matching.price_scale = 250;
    config.feedback.frequency = LegacyFrequency::PerNOrders;
    config.feedback.n_orders = 3;
    config.feedback.interval_ms = 70;
    config.feedback.lob_depth = 9;
    config.persistence.flush_batch_threshold = 17;
    config.persistence.trade_records.enabled = true;
    TestEngine t(config);
    const Engine& e = t.engine;
    EXPECT_EQ(e.stocks, std::vector<std::string>{"QRV"});
    EXPECT_EQ(e.price_scale, 250u);
    // The book keeps its own copy of the price scale, which has to agree with the engine's.
    EXPECT_EQ(e.book.price_scale, 250u);
    EXPECT_EQ(e.book.stock_id, 0u);
    EXPECT_EQ(e.book.sequence, 0u);
    EXPECT_EQ(e.matching.price_mode, PriceMode::Midpoint);
    EXPECT_EQ(e.matching.trade_id_counter, 0u);
    EXPECT_EQ(e.feedback.frequency, LegacyFrequency::PerNOrders);
    EXPECT_EQ(e.feedback.n_orders, 3u);
    EXPECT_EQ(e.feedback.interval_ms, 70u);
    EXPECT_EQ(e.feedback.lob_depth, 9u);
    EXPECT_EQ(e.persistence, config.persistence);
    EXPECT_TRUE(e.monitor_enabled);
    // Stays empty even though trade records are enabled above: construction copies the persistence
    // settings but does not set up the runtime.
    EXPECT_FALSE(e.persistence_runtime.has_value());
    EXPECT_EQ(e.stats, FeedbackStats{});
    EXPECT_EQ(e.now_us(), 0u);
    // Exact equality works because the virtual clock has not moved since the engine was built.
    EXPECT_EQ(e.last_monitor_publish, t.platform.now());
    EXPECT_EQ(e.constructed_at, t.platform.now());
    EXPECT_EQ(e.effective_flush_interval_us, 10000u);
}

// The enumerators are listed by hand, so a new one is not covered until it is added here.
TEST(EngineEnums, names_read_back) {
    for (auto s : {LifeState::Stopped, LifeState::Running, LifeState::Paused}) {
        EXPECT_EQ(parse_life_state(life_state_name(s)), s);
    }
    for (auto p : {SessionPhase::Closed, SessionPhase::CallCollectSilent, SessionPhase::CallCollectDisplay,
                   SessionPhase::CallMatch, SessionPhase::QueueOnly, SessionPhase::Continuous}) {
        EXPECT_EQ(parse_session_phase(session_phase_name(p)), p);
    }
    EXPECT_EQ(reject_reason_text(RejectReason::CancelForbidden), "cancel_forbidden");
    EXPECT_EQ(parse_reject_reason("lunch_break"), RejectReason::LunchBreak);
    // Parsing is case-sensitive, and an unknown name yields nullopt instead of a default value.
    EXPECT_EQ(parse_reject_reason("Lunch_break"), std::nullopt);
    EXPECT_EQ(parse_life_state("running"), std::nullopt);
}

TEST(TradingRuleTable, phases_map_to_rules_and_codes) {
    EXPECT_EQ(rule_for_phase(SessionPhase::Closed), TradingRule{rule::Reject{RejectReason::MarketClosed}});
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(rule_for_phase(SessionPhase::CallCollectSilent), TradingRule{(rule::PoolCollect{false, true})});
    EXPECT_EQ(rule_for_phase(SessionPhase::CallCollectDisplay), TradingRule{(rule::PoolCollect{true, false})});
    EXPECT_EQ(rule_for_phase(SessionPhase::CallMatch), TradingRule{rule::PoolMatch{}});
    // Same rule as CallCollectDisplay, so a phase cannot be recovered from its rule.
    EXPECT_EQ(rule_for_phase(SessionPhase::QueueOnly), TradingRule{(rule::PoolCollect{true, false})});
    EXPECT_EQ(rule_for_phase(SessionPhase::Continuous), TradingRule{rule::Continuous{}});
    // A collecting auction enters through the silent phase, not the display one.
    EXPECT_EQ(phase_for_auction(AuctionKind::CallCollect), SessionPhase::CallCollectSilent);
    EXPECT_EQ(trading_rule_code(rule::Continuous{}), 0);
    EXPECT_EQ(trading_rule_code(rule::PoolCollect{}), 1);
    EXPECT_EQ(trading_rule_code(rule::PoolMatch{}), 2);
    EXPECT_EQ(trading_rule_code(rule::Reject{}), 3);
}

// The two sessions overlap on purpose: 10:00:00 lies in both, and the earlier list entry decides,
// giving QueueOnly and not CallMatch.
TEST(PhaseOfCurrentDay, first_containing_session_wins_and_a_missing_day_gives_nothing) {
    TestEngine t(schedule_config({{"09:00:00", "12:00:00", AuctionKind::QueueOnly, false},
                                  {"10:00:00", "11:00:00", AuctionKind::CallMatch, false}}));
    Engine& e = t.engine;
    e.sim_time_us = 10 * 3600 * us_per_s;
    EXPECT_EQ(phase_of_current_day(e), SessionPhase::QueueOnly);
    e.sim_time_us = 12 * 3600 * us_per_s;  // end is exclusive
    EXPECT_EQ(phase_of_current_day(e), SessionPhase::Closed);
    // The schedule holds a single day at index 0, so day 1 is past its end. That gives nullopt,
    // which callers can tell apart from Closed, the answer for an existing day with no session at
    // that time.
    e.current_day = 1;
    EXPECT_EQ(phase_of_current_day(e), std::nullopt);
}

}  // namespace
}  // namespace qorv::engine
