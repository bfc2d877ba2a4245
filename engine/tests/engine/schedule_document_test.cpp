// SetSchedule: the schedule document's accepted forms and refusals, and the
// replies the engine sends for it.
#include "engine/schedule_document.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/run_loops.hpp"
#include "fake_io.hpp"

namespace qorv::engine {
namespace {

using testing::TestEngine;

// Engine times are in microseconds, so 3600 * sec equals the 3600000000 written as `end_us` in the
// documents below: one hour.
constexpr std::uint64_t sec = 1'000'000;

// Keeps the tick configuration and changes only the mode. A TestEngine built without this config
// is not in schedule mode and refuses the command.
Config schedule_config() {
    Config config = testing::tick_config();
    config.engine.mode = EngineMode::Schedule;
    return config;
}

// Sends SetSchedule through the engine's command channel and returns its reply.
CommandResponse set_schedule(TestEngine& t, std::string json) {
    t.io->commands.push_back(cmd::SetSchedule{std::move(json)});
    // Queuing the command produces no reply by itself; the pass below runs it. Counting just
    // before that pass ties the extra response to this one command.
    const std::size_t before = t.io->responses.size();
    main_loop_pass(t.engine);
    EXPECT_EQ(t.io->responses.size(), before + 1) << "exactly one reply per command";
    return t.io->responses.back();
}

// One session in object form, covering the first hour of day 0.
const std::string one_day = R"({"days": [{"sessions": [
    {"start_us": 0, "end_us": 3600000000, "auction": "continuous", "clear_on_end": false}]}]})";

// The second day writes its session as an array in the order start, end, auction, clear flag. Only
// that session has the flag set, so a test can tell day 1 from day 0.
const std::string two_days = R"({"days": [
    {"sessions": [{"start_us": 0, "end_us": 3600000000, "auction": "continuous", "clear_on_end": false}]},
    {"sessions": [[0, 3600000000, "continuous", true]]}]})";

TEST(SetSchedule, is_refused_outside_schedule_mode) {
    TestEngine t;
    EXPECT_EQ(set_schedule(t, one_day), CommandResponse{response::Error{"SetSchedule only valid in schedule mode"}});
    EXPECT_TRUE(t.engine.schedule.empty());
}

// `current_day` is put into the engine before the command is sent, because the length check
// compares the new list with it.
struct RefusalCase {
    const char* document;
    std::uint64_t current_day;
    const char* reply;
};

TEST(SetSchedule, refusals_reply_with_their_error_and_change_nothing) {
    // Day indexes count from zero, so a list must be longer than the current day: one day on day 1
    // is refused. Columns count from 1 and point at the character where reading failed. In
    // `{"days": []} x` the object ends at column 12 and the stray x is column 14; a missing field
    // is reported at the closing brace of its object, here column 70.
    const RefusalCase cases[] = {
        {R"({"days": []})", 0, "New schedule must have at least one day"},
        {R"({"days": []} x)", 0, "Invalid schedule JSON: trailing characters at line 1 column 14"},
        {"", 0, "Invalid schedule JSON: EOF while parsing a value at line 1 column 0"},
        {R"({"days": [{"sessions": []}]})", 1, "New schedule has 1 days but current execution is on day 1"},
        {R"({"days": [{"sessions": []}, {"sessions": []}]})", 5,
         "New schedule has 2 days but current execution is on day 5"},
        {R"({"days":[{"sessions":[{"start_us":0,"end_us":1,"auction":"continuous"}]}]})", 0,
         "Invalid schedule JSON: missing field `clear_on_end` at line 1 column 70"},
        {R"({"days":[{"sessions":[{"start_us":0,"end_us":1,"auction":"Continuous","clear_on_end":false}]}]})", 0,
         "Invalid schedule JSON: unknown variant `Continuous`, expected one of `call_collect`, "
         "`call_collect_silent`, `call_collect_display`, `call_match`, `queue_only`, `continuous` "
         "at line 1 column 69"},
        {R"({"days":[{"sessions":[[0, 1, "continuous"]]}]})", 0,
         "Invalid schedule JSON: invalid length 3, expected struct TradingSession with 4 elements "
         "at line 1 column 42"},
        {R"({"days":[], "days": []})", 0, "Invalid schedule JSON: duplicate field `days` at line 1 column 18"},
        {"5", 0, "Invalid schedule JSON: invalid type: integer `5`, expected struct Schedule at line 1 column 1"},
        {R"({"days":[5]})", 0,
         "Invalid schedule JSON: invalid type: integer `5`, expected struct TradingDay at line 1 column 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        TestEngine t(schedule_config());
        const auto before = t.engine.schedule;
        t.engine.current_day = c.current_day;
        // Set by hand so the last check can tell an untouched phase from one worked out again
        // during a refusal.
        t.engine.phase = SessionPhase::QueueOnly;
        EXPECT_EQ(set_schedule(t, c.document), CommandResponse{response::Error{c.reply}});
        EXPECT_EQ(t.engine.schedule, before);
        EXPECT_EQ(t.engine.current_day, c.current_day);
        EXPECT_EQ(t.engine.phase, SessionPhase::QueueOnly);
    }
}

TEST(SetSchedule, session_values_of_the_wrong_form_are_refused) {
    // Times must be plain unsigned 64-bit integers: 1e3 is refused although it is a whole number,
    // and 18446744073709551616 is 2^64, one past the largest value. The clear flag takes no
    // number, and a tagged auction kind may carry only null.
    const char* const values[] = {
        R"("start_us": -1, "end_us": 1, "auction": "continuous", "clear_on_end": false)",
        R"("start_us": 1.5, "end_us": 1, "auction": "continuous", "clear_on_end": false)",
        R"("start_us": 1e3, "end_us": 1, "auction": "continuous", "clear_on_end": false)",
        R"("start_us": 0, "end_us": 18446744073709551616, "auction": "continuous", "clear_on_end": false)",
        R"("start_us": 0, "end_us": 1, "auction": "continuous", "clear_on_end": 1)",
        R"("start_us": 0, "end_us": 1, "auction": {"call_match": 1}, "clear_on_end": false)",
        R"("start_us": 0, "end_us": 1, "auction": 3, "clear_on_end": false)",
    };
    for (const char* members : values) {
        SCOPED_TRACE(members);
        TestEngine t(schedule_config());
        const auto reply = set_schedule(t, std::string(R"({"days":[{"sessions":[{)") + members + "}]}]}");
        const auto* error = std::get_if<response::Error>(&reply);
        // Must stop the test on failure, since the next line dereferences the pointer.
        ASSERT_NE(error, nullptr);
        // `rfind` with position 0 can match only at the start, so a result of 0 means the message
        // begins with this prefix.
        EXPECT_EQ(error->message.rfind("Invalid schedule JSON: ", 0), 0u) << error->message;
    }
}

TEST(SetSchedule, deeply_nested_documents_are_refused_without_harm) {
    const std::string deep_in_days = R"({"days": )" + std::string(200'000, '[');
    // This one is balanced, so nesting depth is its only fault as JSON. Were the skipped member
    // read through, the empty day list would give the "at least one day" reply, which lacks the
    // prefix checked below. The depth limit must therefore hold for ignored members too.
    const std::string deep_in_skipped_member =
        R"({"note": )" + std::string(200'000, '[') + std::string(200'000, ']') + R"(, "days": []})";
    for (const std::string* document : {&deep_in_days, &deep_in_skipped_member}) {
        TestEngine t(schedule_config());
        const auto reply = set_schedule(t, *document);
        const auto* error = std::get_if<response::Error>(&reply);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->message.rfind("Invalid schedule JSON: ", 0), 0u) << error->message;
    }
}

TEST(SetSchedule, accepts_objects_arrays_tagged_kinds_and_skips_unknown_members) {
    TestEngine t(schedule_config());
    // Mixes the accepted forms: surrounding whitespace, members in any order, and a day written as
    // an array. In `[[[5, 6, "queue_only", false]]]` the outer brackets are the day, the next its
    // session list, the innermost the session. A day may have no sessions, though a schedule may
    // not have zero days.
    const std::string document = R"(
        {"comment": {"any": [1, 2, {"deep": null}]},
         "days": [
           {"sessions": [
              [0, 3600000000, "continuous", false],
              {"clear_on_end": true, "auction": {"call_match": null}, "end_us": 20, "start_us": 10, "extra": 1}
           ]},
           [[[5, 6, "queue_only", false]]],
           {"sessions": []}
         ]}
    )";
    EXPECT_EQ(set_schedule(t, document), CommandResponse{response::Ok{"Schedule replaced (3 days, current day 0)"}});
    const std::vector<TradingDay> expected = {
        TradingDay{{TradingSession{0, 3600 * sec, AuctionKind::Continuous, false},
                    TradingSession{10, 20, AuctionKind::CallMatch, true}}},
        TradingDay{{TradingSession{5, 6, AuctionKind::QueueOnly, false}}},
        TradingDay{},
    };
    EXPECT_EQ(t.engine.schedule, expected);
}

TEST(SetSchedule, every_auction_name_reads_as_its_kind) {
    // The kinds are listed by hand, so a new one must be added here to be covered. Each goes to
    // text and back through the parser, without an engine.
    for (auto kind : {AuctionKind::CallCollect, AuctionKind::CallCollectSilent, AuctionKind::CallCollectDisplay,
                      AuctionKind::CallMatch, AuctionKind::QueueOnly, AuctionKind::Continuous}) {
        const std::string name(auction_kind_text(kind));
        auto schedule = deserialize_schedule(R"({"days":[{"sessions":[[0, 1, ")" + name + R"(", false]]}]})");
        ASSERT_TRUE(schedule.has_value()) << name << ": " << schedule.error();
        EXPECT_EQ(schedule->days[0].sessions[0].auction, kind) << name;
    }
}

TEST(SetSchedule, a_longer_list_is_accepted_on_a_later_day_and_keeps_the_day_index) {
    TestEngine t(schedule_config());
    t.engine.current_day = 1;
    EXPECT_EQ(set_schedule(t, two_days), CommandResponse{response::Ok{"Schedule replaced (2 days, current day 1)"}});
    EXPECT_EQ(t.engine.current_day, 1u);
    ASSERT_EQ(t.engine.schedule.size(), 2u);
    EXPECT_TRUE(t.engine.schedule[1].sessions[0].clear_on_end);
}

TEST(SetSchedule, the_phase_follows_at_once_and_the_rule_at_the_next_clock_step) {
    TestEngine t(schedule_config());
    t.io->commands.push_back(cmd::Start{});
    main_loop_pass(t.engine);
    // Ten seconds falls inside the 0 to 3600 second session of `one_day`, so the new schedule
    // should open the market at this time.
    t.engine.sim_time_us = 10 * sec;
    ASSERT_EQ(t.engine.phase, SessionPhase::Closed);
    t.engine.pool.push_back(IncomingOrder{});

    EXPECT_EQ(set_schedule(t, one_day), CommandResponse{response::Ok{"Schedule replaced (1 days, current day 0)"}});
    EXPECT_EQ(t.engine.phase, SessionPhase::Continuous);
    // The reply pass updates the phase but leaves the rule, the clock and the waiting order alone.
    // Until the next step the engine is in the Continuous phase while still holding the
    // closed-market rule.
    EXPECT_EQ(t.engine.rule, TradingRule{rule::Reject{RejectReason::MarketClosed}});
    EXPECT_EQ(t.engine.sim_time_us, 10 * sec);
    EXPECT_EQ(t.engine.pool.size(), 1u);

    // With no command queued, this pass steps the clock and brings the rule into line with the
    // phase.
    main_loop_pass(t.engine);
    EXPECT_EQ(t.engine.rule, TradingRule{rule::Continuous{}});
}

TEST(SetSchedule, replacing_with_a_shorter_list_pulls_the_day_back_to_the_last) {
    TestEngine t(schedule_config());
    t.engine.current_day = 4;
    // Called directly because the command would refuse two days while on day 4. The day index
    // drops from 4 to 2 - 1 = 1, and a day without sessions gives the Closed phase.
    replace_schedule_days(t.engine, {TradingDay{}, TradingDay{}});
    EXPECT_EQ(t.engine.current_day, 1u);
    EXPECT_EQ(t.engine.phase, SessionPhase::Closed);
}

}  // namespace
}  // namespace qorv::engine
