/*
 * Checks how TOML text becomes a Config, and what the error says when it does not. Most tests take
 * the minimal document, swap or drop one section through document(), and pass the text to
 * load_ok() or load_error(), which record a failure themselves if the outcome is the wrong one.
 * Expected errors are full messages or fragments of them, so wording, key path, line and column
 * are part of the behaviour held here. The last group goes through Config::load on real files,
 * where reading can fail before any parsing starts.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/toml_document.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace qorv::engine {
namespace {

// The required sections with their required keys, each as a table. A test
// replaces or removes one by name; root key forms (`engine = [...]`) are put
// before every table header, as TOML requires.
const std::vector<std::pair<std::string, std::string>> k_minimal_sections = {
    {"engine", "[engine]\nmode = \"tick\"\nstocks = [\"QORV\"]\n"},
    {"matching", "[matching]\nprice_mode = \"passive\"\nprice_scale = 100\n"},
    {"feedback", "[feedback]\nfrequency = \"per_order\"\ncontent = [\"trades\"]\n"},
    {"monitor", "[monitor]\nenabled = true\n"},
    {"network",
     "[network]\norder_endpoint = \"tcp://127.0.0.1:5555\"\nmonitor_endpoint = \"tcp://127.0.0.1:5557\"\n"
     "control_endpoint = \"tcp://127.0.0.1:5558\"\n"},
    {"persistence", "[persistence]\n"},
};

// Builds the minimal document with the named sections replaced. An empty text removes a section,
// and a name outside the minimal list, such as "intake" or "schedule", adds one.
std::string document(const std::map<std::string, std::string>& replaced = {}) {
    return testing_support::toml_document(k_minimal_sections, replaced);
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value. On failure the test is already marked as failed, and the default Config lets
// the caller's comparisons go on.
Config load_ok(const std::string& text) {
    auto config = parse_config_text(text);
    EXPECT_TRUE(config) << (config ? "" : config.error().display()) << "\n--- in ---\n" << text;
    return config ? *config : Config{};
}

// Returns an empty string when the text loads by mistake, so a caller that searches it for a
// message fails as well and prints the case.
std::string load_error(const std::string& text) {
    auto config = parse_config_text(text);
    EXPECT_FALSE(config) << "loaded:\n" << text;
    return config ? std::string() : config.error().display();
}

// ---- sections and their defaults ---------------------------------------------

TEST(ConfigTest, minimal_file_takes_every_default) {
    // Only the keys without a default are written in the minimal document; every optional value
    // checked below has to come from the reader.
    const Config c = load_ok(document());
    EXPECT_EQ(c.engine, (EngineConfig{EngineMode::Tick, {"QORV"}}));
    EXPECT_EQ(c.matching, (MatchingConfig{PriceMode::Passive, 100}));
    // Intake has no built-in numbers: both of its values are optionals that stay empty, so "not
    // set" can be told from any value a file could give.
    EXPECT_EQ(c.intake, IntakeConfig{}) << "absent intake has neither value";
    EXPECT_FALSE(c.intake.mode.has_value());
    EXPECT_FALSE(c.intake.timed_batch_interval_us.has_value());
    EXPECT_EQ(c.feedback.n_orders, 100u);
    EXPECT_EQ(c.feedback.interval_ms, 50u);
    EXPECT_EQ(c.feedback.lob_depth, 5u);
    // The file sets only enabled; 100 and 50000 are the defaults of publish_interval_ms and
    // price_history_limit.
    EXPECT_EQ(c.monitor, (MonitorConfig{true, 100, 50000}));
    EXPECT_EQ(c.network.feedback_endpoint, "") << "absent feedback endpoint is the empty text";
    EXPECT_EQ(c.schedule.speed, 0.0);
    EXPECT_EQ(c.schedule.closed_order_policy, ClosedOrderPolicy::Reject);
    EXPECT_TRUE(c.schedule.sessions.empty());
}

// The section has to be present although each of its keys has a default. Removing it is an error,
// as absent_sections_are_named_in_declaration_order shows.
TEST(ConfigTest, empty_persistence_table_gives_the_fifteen_defaults) {
    const PersistenceConfig p = load_ok(document()).persistence;
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.data_dir, "./data");
    EXPECT_FALSE(p.trade_intents.enabled);
    EXPECT_FALSE(p.lob_snapshots.enabled);
    EXPECT_FALSE(p.trade_records.enabled);
    EXPECT_EQ(p.compression_level, 3);
    EXPECT_EQ(p.row_group_target_rows, 10000u);
    EXPECT_EQ(p.file_rotation_rows, 500000u);
    EXPECT_EQ(p.flush_batch_threshold, 1000u);
    EXPECT_EQ(p.flush_interval_ms, 10u);
    EXPECT_EQ(p.channel_capacity_batches, 64u);
    EXPECT_EQ(p.overflow_policy, OverflowPolicy::Block);
    EXPECT_EQ(p.soft_bp_pct, 60);
    EXPECT_EQ(p.hard_bp_pct, 90);
    EXPECT_EQ(p.overflow_grace_seconds, 5u);
}

TEST(ConfigTest, absent_optional_sections_equal_their_empty_forms) {
    const Config absent = load_ok(document());
    // A bare date counts as a table without known keys, so it reads as an empty section here. For
    // a section with required keys the same date gives a missing field error instead.
    for (const char* intake : {"[intake]\n", "intake = []\n", "intake = {}\n", "intake = 1979-05-27\n"}) {
        EXPECT_EQ(load_ok(document({{"intake", intake}})), absent) << intake;
    }
    for (const char* schedule : {"[schedule]\n", "schedule = []\n", "schedule = {}\n"}) {
        EXPECT_EQ(load_ok(document({{"schedule", schedule}})), absent) << schedule;
    }
    // Persistence is not optional, so its empty forms are compared with the minimal document,
    // which already holds an empty [persistence] table.
    EXPECT_EQ(load_ok(document({{"persistence", "persistence = []\n"}})), absent);
    EXPECT_EQ(load_ok(document({{"persistence", "persistence = 1979-05-27T00:00:00Z\n"}})), absent);
}

TEST(ConfigTest, every_key_of_every_section_is_read) {
    // Several numbers sit at the edge of their type: 4294967295 is the largest u32, -2147483648
    // the smallest i32, 255 the largest u8, and 9223372036854775807 the largest signed 64-bit
    // integer. The persistence counts run from 1 to 6, so two swapped keys would show. The three
    // stream settings use an inline table, an array and a dotted key, which must all work within
    // one section.
    const std::string text = document({
        {"engine", "[engine]\nmode = \"schedule\"\nstocks = [\"A\", \"\"]\n"},
        {"matching", "[matching]\nprice_mode = \"aggressive\"\nprice_scale = 4294967295\n"},
        {"intake", "[intake]\nmode = \"anything at all\"\ntimed_batch_interval_us = 250\n"},
        {"feedback",
         "[feedback]\nfrequency = \"on_demand\"\nn_orders = 0\ninterval_ms = 7\n"
         "content = [\"trades\", \"full_lob\", \"trades\"]\nlob_depth = 9223372036854775807\n"},
        {"monitor", "[monitor]\nenabled = false\npublish_interval_ms = 0\nprice_history_limit = 3\n"},
        {"network",
         "[network]\norder_endpoint = \" tcp://a \"\nfeedback_endpoint = \"f\"\nmonitor_endpoint = \"m\"\n"
         "control_endpoint = \"c\"\n"},
        {"persistence",
         "[persistence]\nenabled = true\ndata_dir = ''\ntrade_intents = { enabled = true }\n"
         "lob_snapshots = [true]\ntrade_records.enabled = false\ncompression_level = -2147483648\n"
         "row_group_target_rows = 1\nfile_rotation_rows = 2\nflush_batch_threshold = 3\nflush_interval_ms = 4\n"
         "channel_capacity_batches = 5\noverflow_policy = \"drop\"\nsoft_bp_pct = 255\nhard_bp_pct = 0\n"
         "overflow_grace_seconds = 6\n"},
        {"schedule",
         "[schedule]\nspeed = 2\nclosed_order_policy = \"queue\"\n"
         "[[schedule.sessions]]\nstart = \"09:30\"\nend = \"x\"\nauction = \"call_collect\"\n"
         "[[schedule.sessions]]\nstart = \"10:00:00\"\nend = \"11:00:00\"\nauction = \"continuous\"\n"
         "clear_on_end = true\n"},
    });
    const Config c = load_ok(text);
    // An empty stock name is kept as an element and is not dropped or refused.
    EXPECT_EQ(c.engine, (EngineConfig{EngineMode::Schedule, {"A", ""}}));
    EXPECT_EQ(c.matching, (MatchingConfig{PriceMode::Aggressive, 4294967295u}));
    // The intake mode is free text, unlike the engine mode, which must be one of a fixed set of
    // names.
    EXPECT_EQ(c.intake, (IntakeConfig{"anything at all", 250}));
    // The content list keeps its order and its duplicates: trades is listed twice and comes back
    // twice.
    EXPECT_EQ(c.feedback,
              (FeedbackConfig{LegacyFrequency::OnDemand, 0, 7,
                              {LegacyContentFlag::Trades, LegacyContentFlag::FullLob, LegacyContentFlag::Trades},
                              9223372036854775807u}));
    EXPECT_EQ(c.monitor, (MonitorConfig{false, 0, 3}));
    // The spaces around the first endpoint survive, so endpoints are taken as written and not
    // trimmed.
    EXPECT_EQ(c.network, (NetworkConfig{" tcp://a ", "f", "m", "c"}));
    // A soft percentage of 255 with a hard one of 0 loads: the two are held to the range of their
    // type, not to 100 or to each other.
    EXPECT_EQ(c.persistence, (PersistenceConfig{true, "", {true}, {true}, {false}, -2147483648, 1, 2, 3, 4, 5,
                                                OverflowPolicy::Drop, 255, 0, 6}));
    // The integer 2 becomes the speed 2.0. The first session leaves out clear_on_end and gets
    // false, the second sets it.
    EXPECT_EQ(c.schedule,
              (ScheduleConfig{2.0,
                              ClosedOrderPolicy::Queue,
                              {{"09:30", "x", AuctionKind::CallCollect, false},
                               {"10:00:00", "11:00:00", AuctionKind::Continuous, true}}}))
        << "times stay text, unchecked";
}

// ---- positional (array) forms ---------------------------------------------

TEST(ConfigTest, array_forms_read_like_table_forms) {
    // Each case writes one section twice, once with named keys and once as an array whose
    // positions follow the declaration order of the keys.
    struct Case {
        const char* section;
        const char* table_form;
        const char* array_form;
    };
    // Content is the fourth position of feedback, so the array has to spell out 100 and 50, the
    // defaults of the two keys before it, while the table form can leave them out. Trailing
    // positions with defaults may be missing, and elements past the last key are ignored. Sessions
    // can be arrays too, inside either form of schedule.
    const Case cases[] = {
        {"engine", "[engine]\nmode = \"schedule\"\nstocks = [\"A\"]\n", "engine = [\"schedule\", [\"A\"], \"extra\"]\n"},
        {"matching", "[matching]\nprice_mode = \"midpoint\"\nprice_scale = 7\n", "matching = [\"midpoint\", 7]\n"},
        {"intake", "[intake]\nmode = \"m\"\n", "intake = [\"m\"]\n"},
        {"feedback", "[feedback]\nfrequency = \"per_batch\"\ncontent = []\n", "feedback = [\"per_batch\", 100, 50, []]\n"},
        {"feedback", "[feedback]\nfrequency = \"per_batch\"\nn_orders = 1\ninterval_ms = 2\ncontent = [\"stats\"]\nlob_depth = 3\n",
         "feedback = [\"per_batch\", 1, 2, [\"stats\"], 3, \"ignored\"]\n"},
        {"monitor", "[monitor]\nenabled = false\n", "monitor = [false]\n"},
        {"network",
         "[network]\norder_endpoint = \"o\"\nfeedback_endpoint = \"f\"\nmonitor_endpoint = \"m\"\ncontrol_endpoint = \"c\"\n",
         "network = [\"o\", \"f\", \"m\", \"c\", \"fifth\"]\n"},
        {"persistence", "[persistence]\nenabled = true\ndata_dir = \"d\"\n", "persistence = [true, \"d\"]\n"},
        {"persistence", "[persistence]\ntrade_intents.enabled = true\n", "persistence = [false, \"./data\", [true]]\n"},
        {"schedule",
         "[schedule]\nspeed = 1.5\n[[schedule.sessions]]\nstart = \"a\"\nend = \"b\"\nauction = \"continuous\"\n",
         "schedule = [1.5, \"reject\", [[\"a\", \"b\", \"continuous\"]]]\n"},
        {"schedule",
         "[[schedule.sessions]]\nstart = \"a\"\nend = \"b\"\nauction = \"queue_only\"\nclear_on_end = true\n",
         "schedule = { sessions = [[\"a\", \"b\", \"queue_only\", true, \"ignored\"]] }\n"},
    };
    for (const Case& c : cases) {
        // Comparing two loads avoids writing each expected Config by hand. If both texts failed
        // they would compare equal, but load_ok has by then recorded the failures.
        EXPECT_EQ(load_ok(document({{c.section, c.array_form}})), load_ok(document({{c.section, c.table_form}})))
            << c.array_form;
    }
}

TEST(ConfigTest, short_arrays_report_the_first_position_without_default) {
    struct Case {
        const char* section;
        const char* text;
        const char* error;
    };
    // The length in the message is the index of the first position that has no default and no
    // element, not the size of the array. For feedback = ["per_order"], n_orders and interval_ms
    // at positions 1 and 2 fall back to defaults, and content at position 3 does not, hence
    // "invalid length 3". In the same way network = ["o"] skips the feedback endpoint and reports
    // 2.
    const Case cases[] = {
        {"engine", "engine = []", "invalid length 0, expected struct EngineConfig with 2 elements"},
        {"engine", "engine = [\"tick\"]", "invalid length 1, expected struct EngineConfig with 2 elements"},
        {"matching", "matching = [\"passive\"]", "invalid length 1, expected struct MatchingConfig with 2 elements"},
        {"feedback", "feedback = [\"per_order\"]", "invalid length 3, expected struct FeedbackConfig with 5 elements"},
        {"monitor", "monitor = []", "invalid length 0, expected struct MonitorConfig with 3 elements"},
        {"network", "network = [\"o\"]", "invalid length 2, expected struct NetworkConfig with 4 elements"},
        {"network", "network = [\"o\", \"f\", \"m\"]", "invalid length 3, expected struct NetworkConfig with 4 elements"},
        {"schedule", "schedule = [0.0, \"reject\", [[\"a\", \"b\"]]]",
         "invalid length 2, expected struct SessionConfig with 4 elements"},
    };
    for (const Case& c : cases) {
        const std::string error = load_error(document({{c.section, c.text}}));
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n  gave: " << error;
    }
}

// ---- enumerations -------------------------------------------------------

TEST(ConfigTest, enumerations_accept_a_one_entry_table) {
    struct Case {
        const char* section;
        const char* text;
    };
    // A value may be written as a table whose single key is its name and whose content is an empty
    // table or array. The feedback case does this with a nested table header and mixes the form
    // with a plain string inside one list.
    const Case cases[] = {
        {"engine", "[engine]\nmode = { schedule = {} }\nstocks = []\n"},
        {"matching", "[matching]\nprice_mode = { midpoint = [] }\nprice_scale = 1\n"},
        {"feedback", "[feedback]\ncontent = [{ lob_delta = {} }, \"stats\"]\n[feedback.frequency.per_interval]\n"},
        {"persistence", "[persistence]\noverflow_policy = { crash = {} }\n"},
        {"schedule",
         "[schedule]\nclosed_order_policy = { queue = {} }\n"
         "[[schedule.sessions]]\nstart = \"a\"\nend = \"b\"\nauction = { call_match = {} }\n"},
    };
    // Loads each section alone first, so that a failure prints the text of one case and not the
    // combined document.
    for (const Case& c : cases) load_ok(document({{c.section, c.text}}));

    // The indexes follow the order of the cases above; a case inserted in the middle would put the
    // wrong text under a section name.
    const Config c = load_ok(document({
        {"engine", cases[0].text},
        {"matching", cases[1].text},
        {"feedback", cases[2].text},
        {"persistence", cases[3].text},
        {"schedule", cases[4].text},
    }));
    EXPECT_EQ(c.engine.mode, EngineMode::Schedule);
    EXPECT_EQ(c.matching.price_mode, PriceMode::Midpoint);
    EXPECT_EQ(c.feedback.frequency, LegacyFrequency::PerInterval);
    EXPECT_EQ(c.feedback.content, (std::vector{LegacyContentFlag::LobDelta, LegacyContentFlag::Stats}));
    EXPECT_EQ(c.persistence.overflow_policy, OverflowPolicy::Crash);
    EXPECT_EQ(c.schedule.closed_order_policy, ClosedOrderPolicy::Queue);
    // Stops on a wrong count, because the next line reads the first element.
    ASSERT_EQ(c.schedule.sessions.size(), 1u);
    EXPECT_EQ(c.schedule.sessions[0].auction, AuctionKind::CallMatch);
}

TEST(ConfigTest, enumeration_errors_name_the_accepted_values) {
    struct Case {
        const char* section;
        const char* text;
        const char* error;
    };
    // Names are matched by exact case. The list of accepted values reads "`a` or `b`" for two
    // names and "one of ..." for three or more. In the table form a name with a non-empty payload
    // is refused, and so is a table with two entries, which is reported by its length. Where an
    // expected text starts with "key", the path is checked too, with a list index such as
    // content[0].
    const Case cases[] = {
        {"engine", "[engine]\nmode = \"Tick\"\nstocks = []\n",
         "key engine.mode: unknown variant `Tick`, expected `tick` or `schedule`"},
        {"matching", "[matching]\nprice_mode = \"Passive\"\nprice_scale = 1\n",
         "unknown variant `Passive`, expected one of `passive`, `midpoint`, `aggressive`"},
        {"feedback", "[feedback]\nfrequency = \"per_time_interval\"\ncontent = []\n",
         "unknown variant `per_time_interval`, expected one of `per_order`, `per_batch`, `per_n_orders`, "
         "`per_interval`, `on_demand`, `per_same_timestamp`"},
        {"feedback", "[feedback]\nfrequency = { per_order = 1 }\ncontent = []\n",
         "invalid type: integer `1`, expected an empty table or array"},
        {"feedback", "[feedback]\nfrequency = \"per_order\"\ncontent = [\"trade\"]\n",
         "key feedback.content[0]: unknown variant `trade`, expected one of `full_lob`, `lob_delta`, `trades`, "
         "`best_prices`, `stats`"},
        {"feedback", "[feedback]\nfrequency = \"per_order\"\ncontent = \"trades\"\n",
         "invalid type: string \"trades\", expected a sequence"},
        {"persistence", "[persistence]\noverflow_policy = \"Drop\"\n",
         "unknown variant `Drop`, expected one of `block`, `crash`, `drop`"},
        {"persistence", "[persistence]\noverflow_policy = 2\n", "invalid type: integer `2`, expected string or map"},
        {"schedule", "[[schedule.sessions]]\nstart = \"a\"\nend = \"b\"\nauction = \"Continuous\"\n",
         "unknown variant `Continuous`, expected one of `call_collect`, `call_collect_silent`, "
         "`call_collect_display`, `call_match`, `queue_only`, `continuous`"},
        {"schedule", "[schedule]\nclosed_order_policy = { reject = {}, queue = {} }\n",
         "invalid length 2, expected a table with exactly one entry"},
        {"schedule", "[schedule]\nclosed_order_policy = \"drop\"\n", "unknown variant `drop`, expected `reject` or `queue`"},
        {"schedule", "[schedule]\nclock = \"sim\"\n", "key schedule.clock: unknown variant `sim`, expected `wall` or `ticks`"},
    };
    for (const Case& c : cases) {
        const std::string error = load_error(document({{c.section, c.text}}));
        // Searches for a fragment, because each text has the line and column in front of it, and
        // those depend on where the section lands in the document.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n  gave: " << error;
    }
}

// ---- value types and ranges ----------------------------------------------------

TEST(ConfigTest, values_outside_their_type_or_width_are_refused) {
    struct Case {
        const char* section;
        const char* text;
        const char* error;
    };
    // Two kinds of refusal are kept apart: "invalid type" for a value of another kind and "invalid
    // value" for an integer that does not fit. 4294967296 is one past the largest u32, 2147483648
    // one past the largest i32 and 256 one past the largest u8. A float is not turned into an
    // integer even when it is whole, as with 100.0, and 1 does not stand for true.
    const Case cases[] = {
        {"matching", "[matching]\nprice_mode = \"passive\"\nprice_scale = 4294967296\n",
         "key matching.price_scale: invalid value: integer `4294967296`, expected u32"},
        {"matching", "[matching]\nprice_mode = \"passive\"\nprice_scale = -1\n", "invalid value: integer `-1`, expected u32"},
        {"matching", "[matching]\nprice_mode = \"passive\"\nprice_scale = 100.0\n",
         "invalid type: floating point `100.0`, expected u32"},
        {"feedback", "[feedback]\nfrequency = \"per_order\"\ncontent = []\nn_orders = -1\n",
         "key feedback.n_orders: invalid value: integer `-1`, expected u64"},
        {"feedback", "[feedback]\nfrequency = \"per_order\"\ncontent = []\nlob_depth = 5.0\n",
         "invalid type: floating point `5.0`, expected usize"},
        {"intake", "[intake]\nmode = 5\n", "key intake.mode: invalid type: integer `5`, expected a string"},
        {"intake", "[intake]\ntimed_batch_interval_us = -5\n", "invalid value: integer `-5`, expected u64"},
        {"monitor", "[monitor]\nenabled = 1\n", "invalid type: integer `1`, expected a boolean"},
        {"monitor", "[monitor]\nenabled = true\npublish_interval_ms = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
        {"monitor", "[monitor]\nenabled = true\npublish_interval_ms = -1\n", "invalid value: integer `-1`, expected u64"},
        {"network", "[network]\norder_endpoint = 5555\nmonitor_endpoint = \"m\"\ncontrol_endpoint = \"c\"\n",
         "invalid type: integer `5555`, expected a string"},
        {"engine", "[engine]\nmode = \"tick\"\nstocks = [\"A\", 1]\n",
         "key engine.stocks[1]: invalid type: integer `1`, expected a string"},
        {"persistence", "[persistence]\nsoft_bp_pct = 256\n", "key persistence.soft_bp_pct: invalid value: integer `256`, expected u8"},
        {"persistence", "[persistence]\nhard_bp_pct = -1\n", "invalid value: integer `-1`, expected u8"},
        {"persistence", "[persistence]\ncompression_level = 2147483648\n", "invalid value: integer `2147483648`, expected i32"},
        {"persistence", "[persistence]\nrow_group_target_rows = -1\n", "invalid value: integer `-1`, expected u64"},
        {"persistence", "[persistence]\nrow_group_target_rows = 10000.0\n", "invalid type: floating point `10000.0`, expected u64"},
        {"persistence", "[persistence]\nflush_batch_threshold = \"1000\"\n", "invalid type: string \"1000\", expected usize"},
        {"persistence", "[persistence]\ntrade_intents = true\n",
         "key persistence.trade_intents: invalid type: boolean `true`, expected struct PersistenceStreamConfig"},
        {"persistence", "[persistence.trade_records]\nenabled = \"yes\"\n",
         "key persistence.trade_records.enabled: invalid type: string \"yes\", expected a boolean"},
        {"schedule", "[schedule]\nspeed = \"fast\"\n", "key schedule.speed: invalid type: string \"fast\", expected f64"},
        {"schedule", "[schedule]\nsessions = \"all day\"\n", "invalid type: string \"all day\", expected a sequence"},
        {"schedule", "[[schedule.sessions]]\nstart = \"a\"\nend = \"b\"\nauction = \"continuous\"\nclear_on_end = 1\n",
         "key schedule.sessions[0].clear_on_end: invalid type: integer `1`, expected a boolean"},
        {"schedule", "[[schedule.sessions]]\nstart = 9\nend = \"b\"\nauction = \"continuous\"\n",
         "invalid type: integer `9`, expected a string"},
        {"schedule", "schedule = { sessions = [\"09:00:00\"] }\n",
         "invalid type: string \"09:00:00\", expected struct SessionConfig"},
    };
    for (const Case& c : cases) {
        const std::string error = load_error(document({{c.section, c.text}}));
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n  gave: " << error;
    }
}

TEST(ConfigTest, price_scale_zero_is_refused_naming_the_key) {
    // Zero fits a u32, so this is a check beyond the range of the type. The array form has no key
    // in the text, yet the error must still name matching.price_scale.
    for (const char* text : {"[matching]\nprice_mode = \"passive\"\nprice_scale = 0\n", "matching = [\"passive\", 0]\n"}) {
        const std::string error = load_error(document({{"matching", text}}));
        EXPECT_NE(error.find("key matching.price_scale: invalid value: integer `0`, expected a non-zero u32"),
                  std::string::npos)
            << text << "\n  gave: " << error;
    }
}

TEST(ConfigTest, speed_takes_integers_and_any_float) {
    struct Case {
        const char* text;
        double speed;
    };
    // Negative and infinite speeds load without complaint: the reader sets no range, so code that
    // uses the speed has to cope with them.
    const Case cases[] = {{"2", 2.0}, {"-5", -5.0}, {"0.25", 0.25}, {"inf", INFINITY}, {"-0.0", -0.0}};
    for (const Case& c : cases) {
        const Config config = load_ok(document({{"schedule", std::string("[schedule]\nspeed = ") + c.text + "\n"}}));
        EXPECT_EQ(config.schedule.speed, c.speed) << c.text;
    }
    // NaN is not equal to itself, so it cannot go through the comparison in the loop.
    EXPECT_TRUE(std::isnan(load_ok(document({{"schedule", "[schedule]\nspeed = nan\n"}})).schedule.speed));
}

// ---- keys, sections and the order of errors ---------------------------------------

TEST(ConfigTest, the_schedule_clock_is_the_wall_unless_the_file_names_the_ticks) {
    struct Case {
        const char* text;
        ScheduleClock clock;
    };
    // A speed next to an explicit wall clock is accepted, in contrast to the ticks clock in the
    // next test. The clock can also be written in the one-entry table form.
    const Case cases[] = {
        {"[schedule]\n", ScheduleClock::Wall},
        {"[schedule]\nspeed = 10.0\nclock = \"wall\"\n", ScheduleClock::Wall},
        {"[schedule]\nclock = \"ticks\"\n", ScheduleClock::Ticks},
        {"[schedule]\nclock = { ticks = {} }\n", ScheduleClock::Ticks},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_ok(document({{"schedule", c.text}})).schedule.clock, c.clock) << c.text;
    }
}

// It is the presence of the key that counts, not its value: speed = 0.0 equals the default and is
// refused all the same.
TEST(ConfigTest, a_speed_with_the_ticks_clock_is_refused_where_it_stands) {
    // In either order: the speed would change nothing on a clock that
    // follows the orders' timestamps.
    for (const char* text : {"[schedule]\nspeed = 10.0\nclock = \"ticks\"\n",
                             "[schedule]\nclock = \"ticks\"\nspeed = 0.0\n"}) {
        const std::string error = load_error(document({{"schedule", text}}));
        EXPECT_NE(error.find("key schedule.speed: `speed` has no meaning with clock = \"ticks\": the day follows "
                             "the orders' timestamps, so remove it"),
                  std::string::npos)
            << text << "\n  gave: " << error;
        // The position must be there as well, so the reader has to remember where speed stood
        // until it knows the clock.
        EXPECT_NE(error.find("line "), std::string::npos) << error;
    }
}

TEST(ConfigTest, unknown_keys_are_skipped_at_every_level_whatever_they_hold) {
    const Config plain = load_ok(document());
    // The two root keys go in front of the whole document, since after a table header they would
    // belong to that table. The misspelled enable and sesions hold values that the real keys would
    // refuse, so loading them proves that they are skipped unread. The price of this leniency is
    // that a typo in an optional key leaves the default in force without an error.
    const std::string noisy = "version = 3\nnotes = [1, \"two\", { three = 3.0 }]\n" +
                              document({
                                  {"engine", "[engine]\nmode = \"tick\"\nstocks = [\"QORV\"]\nextra = { a = [1] }\n"},
                                  {"matching", "[matching]\nprice_mode = \"passive\"\nprice_scale = 100\nPrice_Scale = \"x\"\n"},
                                  {"persistence", "[persistence]\n[persistence.trade_records]\nenable = 7\n"},
                                  {"zzz", "[[zzz.deep]]\nx = 1979-05-27\n[zzz.deep.deeper]\ny = -1\n"},
                                  {"schedule", "[schedule]\nsesions = [1]\n"},
                              });
    EXPECT_EQ(load_ok(noisy), plain);
}

TEST(ConfigTest, keys_are_case_sensitive) {
    // Removes engine and adds Engine as a section of its own. It counts as unknown and is skipped,
    // which leaves the required one missing. An absent section has no place in the file, so the
    // message carries no line or key.
    const std::string upper_section = document({{"engine", ""}, {"Engine", "[Engine]\nmode = \"tick\"\nstocks = []\n"}});
    EXPECT_EQ(load_error(upper_section), "Config parse error: missing field `engine`");

    const std::string upper_key = document({{"monitor", "[monitor]\nEnabled = true\n"}});
    EXPECT_EQ(load_error(upper_key), "Config parse error: line 13, column 1, key monitor: missing field `enabled`");
}

TEST(ConfigTest, duplicate_section_is_a_parse_error_at_its_second_header) {
    const std::string text = document({{"monitor", "[monitor]\nenabled = true\n[monitor]\nenabled = false\n"}});
    const std::string error = load_error(text);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the error begins with this text.
    EXPECT_EQ(error.rfind("Config parse error: line 15, column 1: ", 0), 0u) << error;
    EXPECT_NE(error.find("'monitor'"), std::string::npos) << error;
}

TEST(ConfigTest, a_character_above_ascii_outside_strings_and_comments_is_a_located_parse_error) {
    EXPECT_EQ(load_error("# r\u00e9sum\u00e9\n[engine]\nmode = \"tick\" \u00e9\n"),
              "Config parse error: line 3, column 15: non-ASCII character U+00E9 outside a string or comment");
}

TEST(ConfigTest, duplicate_key_is_a_parse_error) {
    const std::string error = load_error(document({{"monitor", "[monitor]\nenabled = true\nenabled = false\n"}}));
    EXPECT_EQ(error.rfind("Config parse error: line 15, column", 0), 0u) << error;
}

TEST(ConfigTest, first_error_in_file_order_is_reported) {
    // The parser keeps keys sorted (`engine` before `schedule`); the reader
    // must follow the file instead.
    const std::string text =
        "[schedule]\nspeed = \"slow\"\n"
        "[engine]\nmode = \"tock\"\nstocks = []\n";
    // Both sections are wrong, and the one that comes first in the text is reported. Column 9 is
    // the opening quote of the value, after the eight characters of "speed = ".
    EXPECT_EQ(load_error(text), "Config parse error: line 2, column 9, key schedule.speed: invalid type: string "
                                "\"slow\", expected f64");

    // The same two mistakes with the sections swapped must give the other error, which rules out a
    // fixed section order.
    const std::string reversed =
        "[engine]\nmode = \"tock\"\nstocks = []\n"
        "[schedule]\nspeed = \"slow\"\n";
    EXPECT_EQ(load_error(reversed),
              "Config parse error: line 2, column 8, key engine.mode: unknown variant `tock`, expected `tick` or "
              "`schedule`");
}

TEST(ConfigTest, an_error_in_a_present_section_wins_over_an_absent_one) {
    // Engine is gone and monitor has a wrong value. The wrong value must be reported, so absences
    // may be raised only after the sections that are present have been read.
    const std::string text = document({{"engine", ""}, {"monitor", "[monitor]\nenabled = \"yes\"\n"}});
    EXPECT_NE(load_error(text).find("key monitor.enabled: invalid type: string \"yes\", expected a boolean"),
              std::string::npos);
}

TEST(ConfigTest, absent_sections_are_named_in_declaration_order) {
    struct Case {
        std::vector<std::string> removed;
        const char* named;
    };
    // The removed names are partly listed backwards, for example persistence before feedback, to
    // show that the answer follows the declaration order: engine, matching, feedback, monitor,
    // network, persistence. Intake and schedule are optional and cannot be reported as missing.
    const Case cases[] = {
        {{"engine", "matching", "feedback", "monitor", "network", "persistence"}, "engine"},
        {{"matching"}, "matching"},
        {{"persistence", "feedback"}, "feedback"},
        {{"persistence", "network"}, "network"},
        {{"persistence", "monitor"}, "monitor"},
        {{"persistence"}, "persistence"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> replaced;
        // An empty replacement is how document() is told to leave a section out.
        for (const std::string& name : c.removed) replaced[name] = "";
        EXPECT_EQ(load_error(document(replaced)), std::string("Config parse error: missing field `") + c.named + "`");
    }
    // Empty text is valid TOML, so it passes the parser and fails on the first required section.
    EXPECT_EQ(load_error(""), "Config parse error: missing field `engine`");
    EXPECT_EQ(load_error("# only a comment\n"), "Config parse error: missing field `engine`");
}

TEST(ConfigTest, missing_keys_are_named_in_declaration_order) {
    struct Case {
        const char* section;
        const char* text;
        const char* error;
    };
    // Keys are checked in declaration order, whatever the file holds: with only monitor_endpoint
    // given, order_endpoint is named first, and control_endpoint once that is present. The
    // feedback endpoint has a default and is passed over. A misspelled order_endpointt is skipped
    // as unknown, so the real key is what the error names. The last cases separate a value that
    // reads as an empty table, the date, from one that is no table at all.
    const Case cases[] = {
        {"engine", "[engine]\n", "key engine: missing field `mode`"},
        {"engine", "[engine]\nmode = \"tick\"\n", "key engine: missing field `stocks`"},
        {"feedback", "[feedback]\nn_orders = 1\n", "key feedback: missing field `frequency`"},
        {"feedback", "[feedback]\nfrequency = \"per_order\"\n", "key feedback: missing field `content`"},
        {"network", "[network]\nmonitor_endpoint = \"m\"\n", "key network: missing field `order_endpoint`"},
        {"network", "[network]\norder_endpoint = \"o\"\nmonitor_endpoint = \"m\"\n",
         "key network: missing field `control_endpoint`"},
        {"network", "[network]\norder_endpointt = \"o\"\nmonitor_endpoint = \"m\"\ncontrol_endpoint = \"c\"\n",
         "key network: missing field `order_endpoint`"},
        {"schedule", "[[schedule.sessions]]\nauction = \"continuous\"\n", "key schedule.sessions[0]: missing field `start`"},
        {"schedule", "[[schedule.sessions]]\nstart = \"a\"\nauction = \"continuous\"\n", "missing field `end`"},
        {"schedule", "[[schedule.sessions]]\nstart = \"a\"\nend = \"b\"\n", "missing field `auction`"},
        {"engine", "engine = 1979-05-27\n", "key engine: missing field `mode`"},
        {"engine", "engine = \"tick\"\n", "key engine: invalid type: string \"tick\", expected struct EngineConfig"},
        {"intake", "intake = 5\n", "key intake: invalid type: integer `5`, expected struct IntakeConfig"},
    };
    for (const Case& c : cases) {
        const std::string error = load_error(document({{c.section, c.text}}));
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n  gave: " << error;
    }
}

TEST(ConfigTest, errors_point_at_line_and_column) {
    const std::string text = "engine = \"tick\"\n";
    // A value of the wrong type is located at the value: column 10 is the quote after "engine = ".
    EXPECT_EQ(load_error(text),
              "Config parse error: line 1, column 10, key engine: invalid type: string \"tick\", expected struct "
              "EngineConfig");

    // A missing key has no position of its own, so the section header stands in for it. The absent
    // matching section is not mentioned, because errors in present sections come first.
    EXPECT_EQ(load_error("[engine]\nmode = \"tick\"\n"),
              "Config parse error: line 1, column 1, key engine: missing field `stocks`");

    // The element 1 would also be a wrong type for a stock name, but the unclosed array stops the
    // parser before any value is read. Only the start of the message is compared, as the rest
    // describes the syntax error.
    const std::string syntax = load_error("[engine]\nmode = \"tick\"\nstocks = [1,\n");
    EXPECT_EQ(syntax.rfind("Config parse error: line 3, column 14: ", 0), 0u) << syntax;
}

// ---- files -------------------------------------------------------------------

class ConfigFileTest : public qorv::testing_support::TempDirTest {};

TEST_F(ConfigFileTest, file_with_byte_order_mark_loads_like_without) {
    // The three bytes are the UTF-8 byte order mark. It has to be dropped before parsing, as it is
    // not part of the TOML text.
    auto with = Config::load(write("bom.toml", "\xEF\xBB\xBF" + document()));
    ASSERT_TRUE(with) << with.error().display();
    EXPECT_EQ(*with, load_ok(document()));
}

TEST_F(ConfigFileTest, unreadable_files_are_io_errors_that_begin_with_the_path) {
    struct Case {
        std::string path;
        std::string display;
    };
    const std::string missing = (dir_ / "missing.toml").string();
    // A lone E9 byte is the Latin-1 form of an accented e. In UTF-8 it would open a three-byte
    // sequence, and the newline after it cannot continue one. The rest of the file is a valid
    // document and the byte sits in a comment, so the encoding alone causes the refusal.
    const std::string latin1 = write("latin1.toml", document() + "# caf\xE9\n");
    // The texts after the path are the glibc wordings for ENOENT, EISDIR and EILSEQ; another C
    // library may phrase them differently. Bad encoding is thus an Io error like the other two,
    // not a parse error with a line number.
    const Case cases[] = {
        {missing, "Config IO error: " + missing + ": No such file or directory"},
        {dir_.string(), "Config IO error: " + dir_.string() + ": Is a directory"},
        {latin1, "Config IO error: " + latin1 + ": Invalid or incomplete multibyte or wide character"},
    };
    for (const Case& c : cases) {
        auto config = Config::load(c.path);
        ASSERT_FALSE(config) << c.path;
        EXPECT_EQ(config.error().kind, ConfigError::Kind::Io);
        EXPECT_EQ(config.error().display(), c.display);
    }
}

TEST_F(ConfigFileTest, relative_path_is_kept_as_given_in_the_error) {
    // The path must come back exactly as passed, neither made absolute nor shortened by resolving
    // "dir/..", so that users recognise what they typed.
    auto config = Config::load("no/such/dir/../engine.toml");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().display(), "Config IO error: no/such/dir/../engine.toml: No such file or directory");
}

TEST_F(ConfigFileTest, shipped_samples_load) {
    // The variable overrides the location of the source tree. Without it the root is found from
    // __FILE__ by going up four times: from the file to config, tests, engine and then the root.
    // Moving this file to another depth changes that count, and a relative __FILE__ works only
    // from a matching working directory.
    const char* source_dir = std::getenv("QORV_SOURCE_DIR");
    const std::filesystem::path root =
        source_dir ? std::filesystem::path(source_dir)
                   : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
    auto tick = Config::load((root / "config/default.toml").string());
    // Stops if the sample did not load, because the lines below dereference the result.
    ASSERT_TRUE(tick) << tick.error().display();
    EXPECT_EQ(tick->engine.mode, EngineMode::Tick);

    auto schedule = Config::load((root / "config/schedule.toml").string());
    ASSERT_TRUE(schedule) << schedule.error().display();
    EXPECT_EQ(schedule->engine.mode, EngineMode::Schedule);
    EXPECT_GT(schedule->schedule.speed, 0.0) << "a positive speed keeps the sample day from racing";
    EXPECT_FALSE(schedule->schedule.sessions.empty());

    // Walks both samples by pointer, so neither Config is copied.
    for (const Config* c : {&*tick, &*schedule}) {
        for (const std::string* endpoint : {&c->network.order_endpoint, &c->network.feedback_endpoint,
                                            &c->network.monitor_endpoint, &c->network.control_endpoint}) {
            // All four endpoints of each sample must begin with the loopback address over TCP.
            // This includes the feedback endpoint, which would be the empty text and fail here if
            // a sample left it out.
            EXPECT_EQ(endpoint->rfind("tcp://127.0.0.1:", 0), 0u) << *endpoint;
        }
    }
}

}  // namespace
}  // namespace qorv::engine
