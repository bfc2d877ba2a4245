/*
 * Sends control commands to handle_control_command on a TestEngine and compares the text of the
 * reply, the return value and the engine fields the command may or may not touch. Most tests are
 * tables: a row names the command, the expected reply and the expected state, and the loop builds
 * a new TestEngine per row so that nothing leaks from one row to the next. Replies and monitoring
 * updates collect in the fake io that the test reads through t.io, and orders waiting to be
 * drained are put there too. A test puts the engine in its starting state by writing fields
 * directly or by processing orders, and must do so before it sends the command.
 */
#include "engine/control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "engine/control_commands.hpp"
#include "fake_io.hpp"
#include "persistence/persistence.hpp"

namespace qorv::engine {
namespace {

using testing::cancel_order;
using testing::limit_order;
using testing::process;
using testing::TestEngine;
using testing::tick_config;

// "Ok: text", "Error: text", "Status: {json}" or "Config: {json}", so that
// a failed comparison prints what the engine answered.
std::string describe(const CommandResponse& response) {
    // The last branch takes whatever is not Ok, Error or Status, so an alternative added to
    // CommandResponse would be printed as "Config: " if it has a document, and would fail to
    // compile if it has none.
    return std::visit(
        [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            // The decay is needed because r is a const reference: decltype(r) alone would be a
            // reference type, equal to none of the response types, and the comparisons would all
            // be false.
            if constexpr (std::is_same_v<R, response::Ok>) {
                return "Ok: " + r.message;
            } else if constexpr (std::is_same_v<R, response::Error>) {
                // The prefix is part of the compared text, so a command that answers the right
                // words with the wrong kind of response still fails.
                return "Error: " + r.message;
            } else if constexpr (std::is_same_v<R, response::Status>) {
                return "Status: " + r.document.dump();
            } else {
                return "Config: " + r.document.dump();
            }
        },
        response);
}

// Applies one command and insists on exactly one response to it.
std::string send(TestEngine& t, ControlCommand command) {
    // Counted before the command, so that a test can send several commands to one engine and still
    // have the answers of each checked separately.
    const std::size_t before = t.io->responses.size();
    // The returned run flag is dropped here. Tests that care about it call handle_control_command
    // themselves.
    handle_control_command(t.engine, std::move(command));
    EXPECT_EQ(t.io->responses.size(), before + 1) << "a command must be answered exactly once";
    // EXPECT_EQ above records the failure but does not stop, so this return keeps back() from
    // being called on an empty vector. The placeholder text matches no expected reply.
    if (t.io->responses.size() != before + 1) return "<no single response>";
    return describe(t.io->responses.back());
}

// One day with a call session and a continuous session that meet at 09:30. Times before 09:00 and
// after 11:30 lie in neither, which the tests use for a closed market. Changing these hours means
// rechecking the us_of times in the tests below.
Config schedule_config() {
    Config config = tick_config();
    config.engine.mode = EngineMode::Schedule;
    config.schedule.sessions = {
        {"09:00:00", "09:30:00", AuctionKind::CallCollectDisplay, false},
        {"09:30:00", "11:30:00", AuctionKind::Continuous, false},
    };
    return config;
}

// Time of day in microseconds: us_of(9, 10) is (32400 + 600) * 1000000 = 33000000000, which no
// longer fits 32 bits, hence the 64-bit parameters.
constexpr std::uint64_t us_of(std::uint64_t h, std::uint64_t m) { return (h * 3600 + m * 60) * 1'000'000; }

// Two bid levels and one ask level, nothing crossed.
void fill_book(Engine& engine) {
    // The best bid of 100.00 stays below the ask of 101.00, so the three orders rest without a
    // trade. Tests that then buy 2 at 101.00 get exactly one trade and leave 3 of the ask's 5.
    process(engine, limit_order(1, Side::Buy, 100.00, 10));
    process(engine, limit_order(2, Side::Buy, 99.00, 5));
    process(engine, limit_order(3, Side::Sell, 101.00, 5));
}

// ---- every command: reply text and effect --------------------------------

struct CommandCase {
    // One row of the command table. The fields are not in running order: setup runs first, then
    // the command is sent and its reply compared, and effect looks at the engine last.
    const char* what;
    ControlCommand command;
    std::string reply;
    // Gets the engine as const, so a check can look at the outcome but cannot alter it.
    std::function<void(const Engine&)> effect;
    // Declared last and given an empty default so that rows whose command shows its effect on a
    // new engine can leave it out.
    std::function<void(Engine&)> setup = [](Engine&) {};
};

// Where the expected state could also be there without the command, the row's setup first moves
// the engine away from it: a book is filled before it is cleared, and the monitor is switched off
// before it is enabled. Rows for refused values instead expect the starting value to be still in
// place.
TEST(HandleControlCommand, every_command_answers_its_text_and_applies_its_effect) {
    const CommandCase cases[] = {
        {"Start", cmd::Start{}, "Ok: Engine started",
         [](const Engine& e) { EXPECT_EQ(e.life_state, LifeState::Running); }},
        {"Pause", cmd::Pause{}, "Ok: Engine paused", [](const Engine& e) { EXPECT_EQ(e.life_state, LifeState::Paused); },
         [](Engine& e) { e.life_state = LifeState::Running; }},
        {"Resume", cmd::Resume{}, "Ok: Engine resumed",
         [](const Engine& e) { EXPECT_EQ(e.life_state, LifeState::Running); },
         [](Engine& e) { e.life_state = LifeState::Paused; }},
        {"Stop", cmd::Stop{}, "Ok: Engine stopped", [](const Engine& e) { EXPECT_EQ(e.life_state, LifeState::Stopped); },
         [](Engine& e) { e.life_state = LifeState::Running; }},
        {"Reset", cmd::Reset{}, "Ok: Engine reset (LOB cleared, counters zeroed)",
         [](const Engine& e) {
             // fill_book has put three orders in the book, so an empty book here can only come
             // from the command.
             EXPECT_TRUE(e.book.empty());
             EXPECT_EQ(e.stats, FeedbackStats{});
         },
         fill_book},
        {"ClearLobImmediate", cmd::ClearLobImmediate{}, "Ok: LOB cleared immediately",
         [](const Engine& e) { EXPECT_TRUE(e.book.empty()); }, fill_book},
        {"ClearLobAfterDrain", cmd::ClearLobAfterDrain{}, "Ok: LOB cleared after draining queue",
         [](const Engine& e) { EXPECT_TRUE(e.book.empty()); }, fill_book},
        {"SetSpeed", cmd::SetSpeed{2.0}, "Ok: Speed set to 2", [](const Engine& e) { EXPECT_EQ(e.speed, 2.0); }},
        {"SetFeedbackFreq per_batch", cmd::SetFeedbackFreq{"per_batch"}, "Ok: Feedback frequency set to per_batch",
         [](const Engine& e) { EXPECT_EQ(e.feedback.frequency, LegacyFrequency::PerBatch); }},
        {"SetFeedbackFreq upper case", cmd::SetFeedbackFreq{"PER_BATCH"}, "Ok: Feedback frequency set to PER_BATCH",
         [](const Engine& e) { EXPECT_EQ(e.feedback.frequency, LegacyFrequency::PerBatch); }},
        {"SetFeedbackFreq on_demand", cmd::SetFeedbackFreq{"on_demand"}, "Ok: Feedback frequency set to on_demand",
         [](const Engine& e) { EXPECT_EQ(e.feedback.frequency, LegacyFrequency::OnDemand); }},
        {"SetFeedbackFreq per_time_interval", cmd::SetFeedbackFreq{"per_time_interval"},
         "Error: Invalid feedback frequency 'per_time_interval': Unknown frequency: per_time_interval",
         [](const Engine& e) { EXPECT_EQ(e.feedback.frequency, LegacyFrequency::PerOrder); }},
        {"SetFeedbackContent", cmd::SetFeedbackContent{{"stats", "full_lob", "foo"}},
         R"(Ok: Feedback content set to ["stats", "full_lob", "foo"])",
         [](const Engine& e) {
             EXPECT_TRUE(e.feedback.full_lob);
             EXPECT_TRUE(e.feedback.stats);
             // The list replaces the whole selection instead of adding to it. The unknown name
             // "foo" sets no flag, yet the command succeeds and the reply repeats the name.
             EXPECT_FALSE(e.feedback.lob_delta || e.feedback.trades || e.feedback.best_prices);
         }},
        {"SetFeedbackContent empty", cmd::SetFeedbackContent{{}}, "Ok: Feedback content set to []",
         [](const Engine& e) {
             // An empty list is a valid selection of nothing. The setup switches four flags on
             // first, so the command has to turn them off for this to hold.
             const FeedbackSettings& f = e.feedback;
             EXPECT_FALSE(f.full_lob || f.lob_delta || f.trades || f.best_prices || f.stats);
         },
         [](Engine& e) { e.feedback.full_lob = e.feedback.lob_delta = e.feedback.trades = e.feedback.stats = true; }},
        {"SetLobDepth", cmd::SetLobDepth{0}, "Ok: LOB depth set to 0",
         [](const Engine& e) { EXPECT_EQ(e.feedback.lob_depth, 0u); }},
        {"SetMonitorInterval", cmd::SetMonitorInterval{250}, "Ok: Monitor publish interval set to 250ms",
         [](const Engine& e) { EXPECT_EQ(e.monitor_interval_ms, 250u); }},
        {"SetMonitorInterval below the floor", cmd::SetMonitorInterval{5}, "Ok: Monitor publish interval set to 10ms",
         [](const Engine& e) { EXPECT_EQ(e.monitor_interval_ms, 10u); }},
        {"SetMonitorInterval zero", cmd::SetMonitorInterval{0}, "Ok: Monitor publish interval set to 10ms",
         [](const Engine& e) { EXPECT_EQ(e.monitor_interval_ms, 10u); }},
        {"SetMonitorInterval largest", cmd::SetMonitorInterval{std::numeric_limits<std::uint64_t>::max()},
         "Ok: Monitor publish interval set to 18446744073709551615ms",
         [](const Engine& e) { EXPECT_EQ(e.monitor_interval_ms, std::numeric_limits<std::uint64_t>::max()); }},
        {"SetMonitorEnabled off", cmd::SetMonitorEnabled{false}, "Ok: Monitor disabled",
         [](const Engine& e) { EXPECT_FALSE(e.monitor_enabled); }},
        {"SetMonitorEnabled on", cmd::SetMonitorEnabled{true}, "Ok: Monitor enabled",
         [](const Engine& e) { EXPECT_TRUE(e.monitor_enabled); }, [](Engine& e) { e.monitor_enabled = false; }},
        {"SetPriceMode", cmd::SetPriceMode{"aggressive"}, "Ok: Price mode set to aggressive",
         [](const Engine& e) { EXPECT_EQ(e.matching.price_mode, PriceMode::Aggressive); }},
        {"SetPriceMode mixed case", cmd::SetPriceMode{"MidPoint"}, "Ok: Price mode set to midpoint",
         [](const Engine& e) { EXPECT_EQ(e.matching.price_mode, PriceMode::Midpoint); }},
        {"SetPriceMode upper case", cmd::SetPriceMode{"PASSIVE"}, "Ok: Price mode set to passive",
         [](const Engine& e) { EXPECT_EQ(e.matching.price_mode, PriceMode::Passive); },
         [](Engine& e) { e.matching.price_mode = PriceMode::Aggressive; }},
        {"SetPriceMode unknown", cmd::SetPriceMode{"mid"}, "Error: Unknown price mode: mid",
         [](const Engine& e) { EXPECT_EQ(e.matching.price_mode, PriceMode::Passive); }},
        // U+0130 lower-cases to "i" plus a combining dot: never a mode name.
        {"SetPriceMode non-ASCII", cmd::SetPriceMode{"PASS\xC4\xB0VE"}, "Error: Unknown price mode: PASS\xC4\xB0VE",
         [](const Engine& e) { EXPECT_EQ(e.matching.price_mode, PriceMode::Passive); }},
        {"SetIntakeMode", cmd::SetIntakeMode{"timed_batch"}, "Ok: intake mode is deprecated and ignored",
         [](const Engine&) {}},
        {"SetFeedbackNOrders", cmd::SetFeedbackNOrders{25}, "Ok: Feedback n_orders threshold set to 25",
         [](const Engine& e) { EXPECT_EQ(e.feedback.n_orders, 25u); }},
        {"SetFeedbackIntervalMs", cmd::SetFeedbackIntervalMs{40}, "Ok: Feedback interval set to 40ms",
         [](const Engine& e) { EXPECT_EQ(e.feedback.interval_ms, 40u); }},
        {"FlushPersistence", cmd::FlushPersistence{}, "Ok: persistence flushed", [](const Engine&) {}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestEngine t;
        // Must come before the command. Pause, for one, leaves a stopped engine stopped, so its
        // row would fail without the setup that makes the engine run.
        c.setup(t.engine);
        // The row is const, so send receives a copy of the command and moves from that copy, not
        // from the table.
        EXPECT_EQ(send(t, c.command), c.reply);
        c.effect(t.engine);
    }
}

// Goes through the command variant by index up to control_command_count, so it needs no list of
// commands to keep in step with the variant.
TEST(HandleControlCommand, only_start_asks_the_start_loop_to_run_and_every_command_is_answered_once) {
    for (std::size_t index = 0; index < control_command_count; ++index) {
        TestEngine t;
        // Every alternative default-constructed: the reply may be an error,
        // but there is always exactly one.
        ControlCommand command = [&] {
            // Turns the run-time index into a compile-time type. The fold visits all indices in
            // order but assigns only where I == index: for index 2, the third alternative is built
            // and stored. The ", 0" gives both arms of the conditional the type int. This requires
            // that each alternative can be default-constructed.
            ControlCommand c;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                ((I == index ? (c = std::variant_alternative_t<I, ControlCommand>{}, 0) : 0), ...);
            }(std::make_index_sequence<control_command_count>{});
            return c;
        }();
        // Copied into a string before the command is moved from, since the name is still needed
        // for the comparison after the call.
        const std::string name(control_command_name(command));
        SCOPED_TRACE(name);
        const bool run = handle_control_command(t.engine, std::move(command));
        EXPECT_EQ(run, name == "Start");
        EXPECT_EQ(t.io->responses.size(), 1u);
    }
}

// ---- lifecycle ----------------------------------------------------------------

TEST(HandleControlCommand, life_state_follows_the_transition_table_from_every_state) {
    // One starting state and the state expected after each of the four lifecycle commands, each
    // sent to an engine of its own and not one after another.
    struct Row {
        LifeState from;
        LifeState after_start, after_pause, after_resume, after_stop;
    };
    // Pause and Resume do nothing to a stopped engine, so only Start leaves Stopped. Start also
    // takes a paused engine back to Running, just as Resume does.
    const Row rows[] = {
        {LifeState::Stopped, LifeState::Running, LifeState::Stopped, LifeState::Stopped, LifeState::Stopped},
        {LifeState::Running, LifeState::Running, LifeState::Paused, LifeState::Running, LifeState::Stopped},
        {LifeState::Paused, LifeState::Running, LifeState::Paused, LifeState::Running, LifeState::Stopped},
    };
    for (const Row& row : rows) {
        // SetSpeed and Reset stand here for commands outside the lifecycle. They expect row.from,
        // so a Reset that stopped or started the engine would fail.
        const std::pair<ControlCommand, LifeState> steps[] = {
            {cmd::Start{}, row.after_start},
            {cmd::Pause{}, row.after_pause},
            {cmd::Resume{}, row.after_resume},
            {cmd::Stop{}, row.after_stop},
            {cmd::SetSpeed{3.0}, row.from},
            {cmd::Reset{}, row.from},
        };
        for (const auto& [command, expected] : steps) {
            SCOPED_TRACE(std::string(life_state_name(row.from)) + " + " + std::string(control_command_name(command)));
            TestEngine t;
            // Written directly instead of reached through Start or Pause, so that a mistake in one
            // transition does not show up as failures in the rows of another.
            t.engine.life_state = row.from;
            send(t, command);
            EXPECT_EQ(t.engine.life_state, expected);
        }
    }
}

TEST(HandleControlCommand, start_in_tick_mode_sets_the_continuous_rule) {
    TestEngine t;
    // Begins with a rule that turns orders away, so the continuous rule seen afterwards must have
    // been set by Start.
    t.engine.rule = rule::Reject{RejectReason::Halted};
    EXPECT_TRUE(handle_control_command(t.engine, cmd::Start{}));
    EXPECT_EQ(t.engine.rule, TradingRule{rule::Continuous{}});
}

TEST(HandleControlCommand, start_in_schedule_mode_takes_phase_and_rule_from_the_simulated_time) {
    struct Row {
        const char* what;
        // Time of day, matched against the session hours of schedule_config: 09:10 falls in the
        // call session, 10:00 in the continuous one and 12:00 after both.
        std::uint64_t sim_time_us;
        // Index of the day within the schedule. The config describes a single day, so 0 finds its
        // sessions and 5 finds none, even at 10:00.
        std::uint64_t current_day;
        SessionPhase phase;
        TradingRule rule;
    };
    const Row rows[] = {
        {"inside the call session", us_of(9, 10), 0, SessionPhase::CallCollectDisplay, rule::PoolCollect{true, false}},
        {"inside the continuous session", us_of(10, 0), 0, SessionPhase::Continuous, rule::Continuous{}},
        {"outside every session", us_of(12, 0), 0, SessionPhase::Closed, rule::Reject{RejectReason::MarketClosed}},
        // Past the schedule the stored phase (QueueOnly, set below) stays.
        {"day index past the schedule", us_of(10, 0), 5, SessionPhase::QueueOnly, rule::PoolCollect{true, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TestEngine t(schedule_config());
        t.engine.sim_time_us = row.sim_time_us;
        t.engine.current_day = row.current_day;
        // A phase that none of the first three rows expects, so Start has to overwrite it there.
        // The last row expects it to survive, together with a rule that collects orders in the
        // pool.
        t.engine.phase = SessionPhase::QueueOnly;
        EXPECT_EQ(send(t, cmd::Start{}), "Ok: Engine started");
        EXPECT_EQ(t.engine.phase, row.phase);
        EXPECT_EQ(t.engine.rule, row.rule);
    }
}

TEST(HandleControlCommand, start_on_a_running_engine_answers_again_and_still_returns_true) {
    TestEngine t;
    ASSERT_TRUE(handle_control_command(t.engine, cmd::Start{}));
    // The state does not change this time, but the return value stays true: it says that a Start
    // was handled, not that the engine had been at rest.
    EXPECT_TRUE(handle_control_command(t.engine, cmd::Start{}));
    EXPECT_EQ(t.engine.life_state, LifeState::Running);
    // An ASSERT, because the next line reads index 1. Reading that entry checks the answer to the
    // second Start and not the first one again.
    ASSERT_EQ(t.io->responses.size(), 2u);
    EXPECT_EQ(describe(t.io->responses[1]), "Ok: Engine started");
}

// ---- persistence runs -------------------------------------------------------

class PersistenceRunTest : public ::testing::Test {
protected:
    // The test's name keeps the directories of different tests apart when they run side by side.
    // The seed can be the same from run to run, so the path can already exist: leftovers of an
    // aborted run are removed before the directory is created.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qorv_control_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    // The framework calls this after a failed assertion too, so a failing test does not leave its
    // directory behind.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Turns on the master switch and the trade records stream, with the data going below this
    // test's own directory. Start on such a config has what it needs to open a run itself, which
    // the test of an already open run relies on.
    Config persisting_config() const {
        Config config = tick_config();
        config.persistence.enabled = true;
        config.persistence.data_dir = dir_.string();
        config.persistence.trade_records.enabled = true;
        return config;
    }

    // Puts a runtime in place without sending Start, so the test knows the run id in advance and
    // can tell this run from one the engine opens. The emplace replaces a runtime that is already
    // there.
    static void open_run(Engine& engine, const std::string& run_id) {
        engine.persistence_runtime.emplace();
        engine.persistence_runtime->run_id = run_id;
    }

    std::filesystem::path dir_;
};

TEST_F(PersistenceRunTest, start_while_a_run_is_open_keeps_that_run) {
    TestEngine t(persisting_config());
    open_run(t.engine, "run-kept");
    EXPECT_EQ(send(t, cmd::Start{}), "Ok: Engine started");
    // Has to be an ASSERT: the next line dereferences the runtime, which is empty once the run is
    // closed. The id then shows that the run is still the same one, not a new one opened in its
    // place.
    ASSERT_TRUE(persistence_run_open(t.engine));
    EXPECT_EQ(t.engine.persistence_runtime->run_id, std::optional<std::string>("run-kept"));
}

TEST_F(PersistenceRunTest, stop_closes_the_open_run) {
    TestEngine t(persisting_config());
    open_run(t.engine, "run-closed");
    t.engine.life_state = LifeState::Running;
    EXPECT_EQ(send(t, cmd::Stop{}), "Ok: Engine stopped");
    EXPECT_FALSE(persistence_run_open(t.engine));
}

TEST_F(PersistenceRunTest, reset_closes_the_open_run_and_opens_none_with_persistence_off) {
    Config config = persisting_config();
    // With persistence on, a run opened again after the reset could not be told from one never
    // closed by looking at persistence_run_open alone. With it off, the expected answer is simply
    // that none is open.
    config.persistence.enabled = false;
    TestEngine t(config);
    open_run(t.engine, "run-closed");
    EXPECT_EQ(send(t, cmd::Reset{}), "Ok: Engine reset (LOB cleared, counters zeroed)");
    EXPECT_FALSE(persistence_run_open(t.engine));
}

// ---- persistence settings -----------------------------------------------------

TEST(HandleControlCommand, set_persistence_switches_one_stream_by_its_exact_name) {
    struct Row {
        const char* data_type;
        bool enabled;
        const char* reply;
        // The state expected of the three streams after the command. All three are compared in
        // each row, so a command that also switches a neighbouring stream fails.
        bool trade_intents, lob_snapshots, trade_records;
    };
    // Streams start as (intents off, snapshots on, records off).
    const Row rows[] = {
        {"trade_records", true, "Ok: Trade records persistence enabled", false, true, true},
        {"trade_intents", true, "Ok: Trade intents persistence enabled", true, true, false},
        {"order_history", true, "Ok: Trade intents persistence enabled", true, true, false},
        {"lob_snapshots", false, "Ok: LOB snapshots persistence disabled", false, false, false},
        {"trade_records", false, "Ok: Trade records persistence disabled", false, true, false},
        {"Trade_records", true, "Error: Unknown data type: Trade_records", false, true, false},
        {"", true, "Error: Unknown data type: ", false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.data_type);
        TestEngine t;
        // Switched on so that the row disabling snapshots has something to change and the other
        // rows can show that they leave it alone.
        t.engine.persistence.lob_snapshots.enabled = true;
        EXPECT_EQ(send(t, cmd::SetPersistence{row.data_type, row.enabled}), row.reply);
        EXPECT_EQ(t.engine.persistence.trade_intents.enabled, row.trade_intents);
        EXPECT_EQ(t.engine.persistence.lob_snapshots.enabled, row.lob_snapshots);
        EXPECT_EQ(t.engine.persistence.trade_records.enabled, row.trade_records);
        // The master switch and the run are never touched.
        EXPECT_FALSE(t.engine.persistence.enabled);
        EXPECT_FALSE(persistence_run_open(t.engine));
    }
}

TEST(HandleControlCommand, set_persistence_flush_policy_replaces_only_the_given_values) {
    struct Row {
        const char* what;
        // An absent value means keep the present one, while 0 is a real value and is stored. That
        // is why these are optionals and not numbers with a special zero.
        std::optional<std::uint64_t> batch_threshold, interval_ms;
        std::size_t expected_threshold;
        std::uint64_t expected_interval;
    };
    // The rows that leave a value out expect the starting settings, 1000 for the threshold and 10
    // for the interval. Changing those defaults means changing these rows.
    const Row rows[] = {
        {"neither", std::nullopt, std::nullopt, 1000, 10},
        {"threshold only", 500, std::nullopt, 500, 10},
        {"interval only", std::nullopt, 250, 1000, 250},
        {"both zero", 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TestEngine t;
        EXPECT_EQ(send(t, cmd::SetPersistenceFlushPolicy{row.batch_threshold, row.interval_ms}),
                  "Ok: persistence flush policy updated");
        EXPECT_EQ(t.engine.persistence.flush_batch_threshold, row.expected_threshold);
        EXPECT_EQ(t.engine.persistence.flush_interval_ms, row.expected_interval);
    }
}

TEST(HandleControlCommand, set_persistence_overflow_policy_accepts_only_the_exact_lower_case_names) {
    struct Row {
        const char* policy;
        const char* reply;
        OverflowPolicy expected;
    };
    // The refused name is quoted in the error, which makes the trailing blank of "drop " visible.
    // Neither blanks nor capitals are tidied away before the comparison.
    const Row rows[] = {
        {"drop", "Ok: overflow policy = drop", OverflowPolicy::Drop},
        {"crash", "Ok: overflow policy = crash", OverflowPolicy::Crash},
        {"block", "Ok: overflow policy = block", OverflowPolicy::Block},
        {"Drop", "Error: unknown overflow policy: 'Drop' (expected block|crash|drop)", OverflowPolicy::Crash},
        {"drop ", "Error: unknown overflow policy: 'drop ' (expected block|crash|drop)", OverflowPolicy::Crash},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.policy);
        TestEngine t;
        // A starting policy that the "drop" and "block" rows must replace and the refused names
        // must leave alone.
        t.engine.persistence.overflow_policy = OverflowPolicy::Crash;
        EXPECT_EQ(send(t, cmd::SetPersistenceOverflowPolicy{row.policy}), row.reply);
        EXPECT_EQ(t.engine.persistence.overflow_policy, row.expected);
    }
}

// ---- speed and price mode ---------------------------------------------------

TEST(HandleControlCommand, set_speed_stores_any_value_and_writes_it_in_plain_shortest_decimal) {
    // Numbers are written out in full and never with an exponent: 1e21 becomes a 1 with 21 zeros,
    // and 1e-7 becomes 0.0000001. Zero, negative and non-finite speeds are accepted without
    // clamping.
    const std::pair<double, const char*> rows[] = {
        {2.0, "Ok: Speed set to 2"},
        {0.5, "Ok: Speed set to 0.5"},
        {-1.0, "Ok: Speed set to -1"},
        {0.1, "Ok: Speed set to 0.1"},
        {1e21, "Ok: Speed set to 1000000000000000000000"},
        {1e-7, "Ok: Speed set to 0.0000001"},
        {-0.0, "Ok: Speed set to -0"},
        {std::numeric_limits<double>::quiet_NaN(), "Ok: Speed set to NaN"},
        {std::numeric_limits<double>::infinity(), "Ok: Speed set to inf"},
        {-std::numeric_limits<double>::infinity(), "Ok: Speed set to -inf"},
    };
    for (const auto& [speed, reply] : rows) {
        SCOPED_TRACE(reply);
        TestEngine t;
        EXPECT_EQ(send(t, cmd::SetSpeed{speed}), reply);
        // NaN compares unequal even to itself, so EXPECT_EQ would fail on a correctly stored
        // value.
        if (std::isnan(speed)) {
            EXPECT_TRUE(std::isnan(t.engine.speed));
        } else {
            EXPECT_EQ(t.engine.speed, speed);
            // -0.0 == 0.0 is true, so the comparison above cannot tell whether the sign was kept.
            // Only the sign bit shows it.
            EXPECT_EQ(std::signbit(t.engine.speed), std::signbit(speed));
        }
    }
}

TEST(HandleControlCommand, set_price_mode_restarts_trade_ids_at_1) {
    TestEngine t;
    process(t.engine, limit_order(1, Side::Sell, 100.00, 10));
    process(t.engine, limit_order(2, Side::Buy, 100.00, 1));
    process(t.engine, limit_order(3, Side::Buy, 100.00, 1));
    // The two buys of 1 each trade against the resting 10 and use up ids 1 and 2. That leaves 8 on
    // offer for the order sent after the mode change.
    ASSERT_EQ(t.engine.matching.trade_id_counter, 2u);

    EXPECT_EQ(send(t, cmd::SetPriceMode{"Aggressive"}), "Ok: Price mode set to aggressive");
    const auto& events = process(t.engine, limit_order(4, Side::Buy, 100.00, 1));
    // Starts at 0, which is not the expected id, so the test also fails if the order does not
    // trade at all.
    std::uint64_t trade_id = 0;
    for (const MatchEvent& e : events) {
        if (e.is_fill()) trade_id = e.trade_id;
    }
    EXPECT_EQ(trade_id, 1u);
}

TEST(HandleControlCommand, refused_price_mode_keeps_the_trade_id_counter) {
    TestEngine t;
    // An arbitrary mark that is neither 0 nor 1: a refusal that restarted the ids before checking
    // the name would wipe it out.
    t.engine.matching.trade_id_counter = 7;
    EXPECT_EQ(send(t, cmd::SetPriceMode{"mid"}), "Error: Unknown price mode: mid");
    EXPECT_EQ(t.engine.matching.trade_id_counter, 7u);
}

TEST(LowercaseName, lowers_ascii_letters_and_leaves_other_bytes) {
    EXPECT_EQ(lowercase_name("MidPoint"), "midpoint");
    EXPECT_EQ(lowercase_name("PER_N_ORDERS"), "per_n_orders");
    // The two bytes before the Z form one UTF-8 character and pass through untouched, and the
    // ASCII letter after them is still lowered. Lowering works byte by byte and never changes the
    // length.
    EXPECT_EQ(lowercase_name("\xC3\x84Z"), "\xC3\x84z");  // Ä stays as it is
    EXPECT_EQ(lowercase_name(""), "");
}

TEST(HandleControlCommand, set_intake_mode_logs_one_warning_per_command) {
    // Installed before anything is logged, with a filter that lets warnings through. A stricter
    // filter would leave nothing in the captured text to count.
    log::install(*log::parse_filter("info"), false);
    ::testing::internal::CaptureStderr();
    TestEngine t;
    send(t, cmd::SetIntakeMode{"a"});
    send(t, cmd::SetIntakeMode{"b"});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    std::size_t warnings = 0;
    // Searching again from one past the last hit keeps the same message from being counted twice.
    // The exact count of 2 rules out both a warning given only once per process and one repeated
    // within a command.
    for (std::size_t at = logged.find("SetIntakeMode is deprecated and ignored"); at != std::string::npos;
         at = logged.find("SetIntakeMode is deprecated and ignored", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 2u) << logged;
    EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
    EXPECT_NE(logged.find("qorv_engine::engine::control"), std::string::npos) << logged;
}

// ---- feedback content text ----------------------------------------------------

TEST(HandleControlCommand, set_feedback_content_reply_escapes_names_as_sent) {
    TestEngine t;
    // The length is passed for "x\0y" because a string built from a plain literal would end at the
    // zero byte and hold only "x".
    const std::vector<std::string> content = {"a\"b\\c", std::string("x\0y", 3), "\t\n\r", "\x01\x7f", "trades"};
    EXPECT_EQ(send(t, cmd::SetFeedbackContent{content}),
              R"(Ok: Feedback content set to ["a\"b\\c", "x\0y", "\t\n\r", "\u{1}\u{7f}", "trades"])");
    // The odd names before it do not stop the list from being read to its end, so "trades" in last
    // place still takes effect.
    EXPECT_TRUE(t.engine.feedback.trades);
}

// ---- subscription follow-ups ----------------------------------------------------

Subscription per_n_subscription() {
    // The values 3 and 10 differ from all those the legacy commands below would bring in (9
    // orders, 75 ms, depths 1 and 0), so a changed subscription can always be told from an
    // untouched one.
    Subscription s;
    s.frequency = frequency::PerNOrders{3};
    s.content.lob = LobSpec{scope::Current{}, 10};
    return s;
}

TEST(HandleControlCommand, legacy_commands_bring_a_set_subscription_into_line_after_replying) {
    // Setup runs when the subscription is already in place and before the command is sent. The
    // check then sees only the subscription, since the effect on the legacy settings is tested
    // further up.
    struct Row {
        const char* what;
        ControlCommand command;
        const char* reply;
        std::function<void(Engine&)> setup;
        std::function<void(const Subscription&)> check;
    };
    const Row rows[] = {
        {"unknown frequency still converts", cmd::SetFeedbackFreq{"per_time_interval"},
         "Error: Invalid feedback frequency 'per_time_interval': Unknown frequency: per_time_interval",
         [](Engine& e) { e.feedback.interval_ms = 75; },
         [](const Subscription& s) {
             // The command carries no interval: the 75 comes from feedback.interval_ms, set in the
             // setup. The legacy setting refuses the name with an error, yet the subscription
             // still switches to it.
             EXPECT_EQ(s.frequency, Frequency{frequency::PerTimeInterval{75}});
         }},
        {"on_demand leaves the frequency", cmd::SetFeedbackFreq{"on_demand"}, "Ok: Feedback frequency set to on_demand",
         [](Engine&) {}, [](const Subscription& s) { EXPECT_EQ(s.frequency, Frequency{frequency::PerNOrders{3}}); }},
        {"upper case leaves the frequency", cmd::SetFeedbackFreq{"PER_BATCH"}, "Ok: Feedback frequency set to PER_BATCH",
         [](Engine&) {}, [](const Subscription& s) { EXPECT_EQ(s.frequency, Frequency{frequency::PerNOrders{3}}); }},
        {"content best_prices after full_lob", cmd::SetFeedbackContent{{"full_lob", "best_prices"}},
         R"(Ok: Feedback content set to ["full_lob", "best_prices"])", [](Engine&) {},
         [](const Subscription& s) {
             // Guards the dereference below. Inside a lambda an ASSERT leaves only the lambda, not
             // the test. With "full_lob" first and "best_prices" second, the depth goes from 10 to
             // 1.
             ASSERT_TRUE(s.content.lob);
             EXPECT_EQ(s.content.lob->depth, 1u);
         }},
        {"content with a bogus name changes nothing", cmd::SetFeedbackContent{{"trades", "bogus"}},
         R"(Ok: Feedback content set to ["trades", "bogus"])", [](Engine&) {},
         [](const Subscription& s) { EXPECT_EQ(s.content, per_n_subscription().content); }},
        {"lob depth", cmd::SetLobDepth{0}, "Ok: LOB depth set to 0", [](Engine&) {},
         [](const Subscription& s) {
             ASSERT_TRUE(s.content.lob);
             // Depth 0 is passed on as it is, not read as "unset" and replaced by the former 10.
             EXPECT_EQ(s.content.lob->depth, 0u);
         }},
        {"n orders", cmd::SetFeedbackNOrders{9}, "Ok: Feedback n_orders threshold set to 9", [](Engine&) {},
         [](const Subscription& s) { EXPECT_EQ(s.frequency, Frequency{frequency::PerNOrders{9}}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TestEngine t;
        t.engine.subscription.subscription = per_n_subscription();
        row.setup(t.engine);
        EXPECT_EQ(send(t, row.command), row.reply);
        // Checked before the dereference in the next line, which would be undefined if the command
        // had removed the subscription.
        ASSERT_TRUE(t.engine.subscription.subscription);
        row.check(*t.engine.subscription.subscription);
    }
}

TEST(HandleControlCommand, on_demand_then_content_leaves_the_subscription_content_unchanged) {
    TestEngine t;
    t.engine.subscription.subscription = per_n_subscription();
    send(t, cmd::SetFeedbackFreq{"on_demand"});
    EXPECT_EQ(send(t, cmd::SetFeedbackContent{{"stats"}}), R"(Ok: Feedback content set to ["stats"])");
    EXPECT_TRUE(t.engine.feedback.stats);
    // Compared as a whole, so neither the frequency nor the content may have moved, although the
    // legacy stats flag was set by the same command.
    EXPECT_EQ(*t.engine.subscription.subscription, per_n_subscription());
}

TEST(HandleControlCommand, set_subscription_and_set_schedule_answer_through_their_handlers) {
    TestEngine t;
    // A valid object followed by more text, which the parser must refuse as a whole.
    const std::string subscription_reply = send(t, cmd::SetSubscription{"{} trailing"});
    // rfind with position 0 tests for a prefix without searching further. Only the start is
    // compared, because the rest is the parser's own wording.
    EXPECT_EQ(subscription_reply.rfind("Error: Subscription parse failed: ", 0), 0u) << subscription_reply;
    EXPECT_FALSE(t.engine.subscription.subscription);

    // Tick mode has no schedule to replace: refused, but answered.
    EXPECT_EQ(send(t, cmd::SetSchedule{"[]"}).rfind("Error: ", 0), 0u);
}

// ---- forced monitoring updates ----------------------------------------------

TEST(HandleControlCommand, pause_resume_stop_reset_and_clear_publish_a_monitoring_update_at_once) {
    struct Row {
        ControlCommand command;
        bool forces;
    };
    // No row sets life_state first. Whatever state the engine begins in, at least one of Pause,
    // Resume and Stop changes nothing there, yet all three must publish. ClearLobAfterDrain
    // differs from ClearLobImmediate in not forcing an update.
    const Row rows[] = {
        {cmd::Pause{}, true},           {cmd::Resume{}, true},
        {cmd::Stop{}, true},            {cmd::Reset{}, true},
        {cmd::ClearLobImmediate{}, true}, {cmd::ClearLobAfterDrain{}, false},
        {cmd::Start{}, false},          {cmd::SetSpeed{1.0}, false},
        {cmd::GetStatus{}, false},      {cmd::SetMonitorInterval{10}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(control_command_name(row.command)));
        TestEngine t;
        // An update has just gone out, so none is due by the interval.
        t.engine.last_monitor_publish = t.platform.now();
        // An arbitrary mark, which shows that the update is stamped from passive_time_us and not
        // from the platform clock.
        t.engine.passive_time_us = 777;
        send(t, row.command);
        // Also keeps the index below in range when an expected update is missing.
        ASSERT_EQ(t.io->monitor_updates.size(), row.forces ? 1u : 0u);
        if (row.forces) {
            EXPECT_EQ(t.io->monitor_updates[0].timestamp, 777u);
        }
    }
}

TEST(HandleControlCommand, forced_update_carries_the_passive_time_in_schedule_mode) {
    TestEngine t(schedule_config());
    // The simulated time is set to 10:00 while passive_time_us stays at 0, so a stamp of 0 shows
    // which of the two the forced update uses.
    t.engine.sim_time_us = us_of(10, 0);
    t.engine.life_state = LifeState::Running;
    send(t, cmd::Pause{});
    ASSERT_EQ(t.io->monitor_updates.size(), 1u);
    EXPECT_EQ(t.io->monitor_updates[0].timestamp, 0u);
    ASSERT_TRUE(t.io->monitor_updates[0].engine_state);
    EXPECT_EQ(t.io->monitor_updates[0].engine_state->current_time, 0u);
}

// ---- Reset ----------------------------------------------------------------------

TEST(HandleControlCommand, reset_zeroes_counters_and_pending_content_and_keeps_the_rest) {
    // First gives the fields that Reset must clear, and those it must keep, values other than
    // their defaults. Without that, the checks after the command would also hold on an engine that
    // ignored it.
    TestEngine t;
    t.engine.life_state = LifeState::Running;
    t.engine.subscription.subscription = per_n_subscription();
    t.engine.subscription.current_batch_timestamp = 55;
    t.engine.subscription.buffers.trade_records.push(TradeRecordRow{});
    t.engine.subscription.orders_since_document = 3;
    fill_book(t.engine);
    process(t.engine, limit_order(4, Side::Buy, 101.00, 2));  // one trade
    t.engine.pool.push_back(IncomingOrder{});
    t.engine.speed = 4.0;
    // Copies of what must survive, taken after the last order and before the command, because both
    // the orders and the command act on the same engine.
    const std::uint64_t sequence = t.engine.book.sequence;
    const std::uint64_t trade_id = t.engine.matching.trade_id_counter;
    const StatsDelta interval_counters = t.engine.stats_delta;
    // Confirms that there is a trade and pending feedback to clear. If the setup stopped producing
    // them, the later checks for zero would pass for the wrong reason.
    ASSERT_EQ(t.engine.total_trades, 1u);
    ASSERT_TRUE(t.engine.feedback_pending);
    // Makes the regular interval not yet due, so the one update counted at the end must be the one
    // Reset forces.
    t.engine.last_monitor_publish = t.platform.now();

    EXPECT_EQ(send(t, cmd::Reset{}), "Ok: Engine reset (LOB cleared, counters zeroed)");

    const Engine& e = t.engine;
    EXPECT_TRUE(e.book.empty());
    EXPECT_EQ(e.stats, FeedbackStats{});
    EXPECT_EQ(e.total_trades, 0u);
    EXPECT_FALSE(e.last_trade_price);
    EXPECT_FALSE(e.last_trade_side);
    EXPECT_EQ(e.last_trade_quantity, 0u);
    EXPECT_TRUE(e.pending_feedback_trades.empty());
    EXPECT_TRUE(e.pending_lob_changes.empty());
    EXPECT_TRUE(e.pending_rejections.empty());
    EXPECT_EQ(e.orders_since_feedback, 0u);
    EXPECT_FALSE(e.feedback_pending);
    EXPECT_FALSE(e.subscription.buffers.any());
    EXPECT_EQ(e.subscription.orders_since_document, 0u);
    EXPECT_FALSE(e.subscription.current_batch_timestamp);
    // Kept.
    EXPECT_EQ(e.life_state, LifeState::Running);
    // Orders collected for an auction are not part of the book, so Reset leaves them waiting.
    EXPECT_EQ(e.pool.size(), 1u);
    EXPECT_EQ(e.book.sequence, sequence);
    // Numbering goes on where it was, unlike after SetPriceMode, which starts trade ids again at
    // 1.
    EXPECT_EQ(e.matching.trade_id_counter, trade_id);
    EXPECT_EQ(e.speed, 4.0);
    EXPECT_TRUE(e.subscription.subscription);
    // The forced update reports the interval's counters, which Reset keeps,
    // but no price update, which Reset drops.
    ASSERT_EQ(t.io->monitor_updates.size(), 1u);
    const MonitorUpdate& update = t.io->monitor_updates[0];
    EXPECT_TRUE(update.price_updates.empty());
    ASSERT_TRUE(update.stats_delta);
    EXPECT_EQ(*update.stats_delta, interval_counters);
    EXPECT_EQ(update.stats_delta->ll_trades, 1u);
}

// ---- clearing the book ------------------------------------------------------------

TEST(HandleControlCommand, clear_lob_immediate_drops_the_book_and_pending_feedback_only) {
    TestEngine t;
    fill_book(t.engine);
    process(t.engine, limit_order(4, Side::Buy, 101.00, 2));
    // Copied after the trade and compared after the command: the statistics, the trade total and
    // the last price stay, which is the difference from Reset.
    const FeedbackStats stats = t.engine.stats;
    EXPECT_EQ(send(t, cmd::ClearLobImmediate{}), "Ok: LOB cleared immediately");
    EXPECT_TRUE(t.engine.book.empty());
    EXPECT_TRUE(t.engine.pending_feedback_trades.empty());
    EXPECT_EQ(t.engine.orders_since_feedback, 0u);
    EXPECT_FALSE(t.engine.feedback_pending);
    EXPECT_EQ(t.engine.stats, stats);
    EXPECT_EQ(t.engine.total_trades, 1u);
    EXPECT_TRUE(t.engine.last_trade_price);
}

TEST(HandleControlCommand, clear_lob_after_drain_with_an_empty_channel_clears_at_once) {
    TestEngine t;
    fill_book(t.engine);
    EXPECT_EQ(send(t, cmd::ClearLobAfterDrain{}), "Ok: LOB cleared after draining queue");
    EXPECT_TRUE(t.engine.book.empty());
    // With nothing queued the command comes down to clearing the book, but it still publishes no
    // update at once, unlike ClearLobImmediate.
    EXPECT_TRUE(t.io->monitor_updates.empty());
}

TEST(HandleControlCommand, clear_lob_after_drain_trades_a_waiting_crossing_order_before_clearing) {
    // Schedule mode with the market closed: the drain matches continuously
    // whatever the rule, and stamps with the passive time, not the order's.
    TestEngine t(schedule_config());
    // Has to be processed before the rule is changed in the next line, since under the rejecting
    // rule it would not come to rest and the waiting buy would find nothing to trade with.
    process(t.engine, limit_order(3, Side::Sell, 101.00, 5));
    t.engine.rule = rule::Reject{RejectReason::MarketClosed};
    t.engine.passive_time_us = 42;
    const std::uint64_t sequence = t.engine.book.sequence;
    // Put ahead of the order to show that the drain goes on past a batch end instead of stopping
    // there.
    t.io->orders.push_back(BatchEnd{});
    t.io->orders.push_back(limit_order(10, Side::Buy, 101.00, 2, /*timestamp=*/999));

    EXPECT_EQ(send(t, cmd::ClearLobAfterDrain{}), "Ok: LOB cleared after draining queue");

    EXPECT_TRUE(t.io->orders.empty());
    EXPECT_EQ(t.engine.total_trades, 1u);
    EXPECT_EQ(t.engine.book.sequence, sequence + 1);  // the batch end takes no number
    ASSERT_EQ(t.engine.price_updates.size(), 1u);
    // 42 is the passive time and 999 the order's own timestamp, so the two sources cannot be
    // confused. The price update outlives the clearing of the book that follows the trade.
    EXPECT_EQ(t.engine.price_updates[0].timestamp, 42u);
    EXPECT_EQ(t.engine.price_updates[0].sequence, sequence + 1);
    EXPECT_EQ(t.engine.price_updates[0].last_quantity, 2u);
    EXPECT_TRUE(t.engine.book.empty());
    EXPECT_FALSE(t.engine.feedback_pending);
    // The closed-market rule would have rejected the buy. No rejection and one trade together show
    // that the rule was not consulted.
    EXPECT_TRUE(t.engine.pending_rejections.empty());
}

TEST(HandleControlCommand, clear_lob_after_drain_takes_only_the_orders_queued_when_it_starts) {
    TestEngine t;
    // An order and its own cancel: the cancel succeeds only if the drain handles the queue in the
    // order it was filled.
    t.io->orders.push_back(limit_order(1, Side::Buy, 100.00, 1));
    t.io->orders.push_back(cancel_order(1, Side::Buy));
    // A producer that adds an order every time the engine takes one, up to
    // a hundred: draining until empty would take them all.
    std::uint64_t next_id = 100;
    t.io->on_try_recv_order = [&](testing::FakeIoState& io) {
        // The limit at id 200 lets a drain that runs until the queue is empty come to an end, so
        // such a mistake shows as a failed count and not as a test that hangs.
        if (next_id < 200) io.orders.push_back(limit_order(next_id++, Side::Sell, 105.00, 1));
    };

    EXPECT_EQ(send(t, cmd::ClearLobAfterDrain{}), "Ok: LOB cleared after draining queue");

    // One number for the buy and one for its cancel. Any order added during the drain and taken by
    // it would raise this further.
    EXPECT_EQ(t.engine.book.sequence, 2u);
    EXPECT_EQ(t.engine.stats.cancels_success, 1u);
    // The callback ran once for each of the two orders taken and added one sell each time, which
    // leaves ids 100 and 101 in the queue.
    EXPECT_EQ(t.io->orders.size(), 2u) << "orders that arrived during the drain wait for the run loop";
    EXPECT_TRUE(t.engine.book.empty());
}

}  // namespace
}  // namespace qorv::engine
