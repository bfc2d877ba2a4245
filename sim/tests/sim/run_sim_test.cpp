/*
 * Runs whole simulations through run_sim and compares what they report with what they leave on
 * disk. The fixture edits copies of the shipped configuration files in the test's own directory,
 * and each test adjusts the resulting SimOptions before the run. SimResult is then held against
 * manifest.json and the row counts of the recorded Parquet streams. The edits look for exact text
 * in the shipped files, so rewording those files can fail these tests.
 */
#include "sim/run_sim.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parquet/independent_reader.hpp"
#include "support/temp_dir.hpp"

namespace qorv::sim {
namespace {

// Reads from the current directory when QORV_SOURCE_DIR is unset. A file that cannot be opened
// gives an empty text, which shows up once replaced fails to find its passage in it.
std::string shipped(const std::string& name) {
    const char* source = std::getenv("QORV_SOURCE_DIR");
    std::ifstream in(std::string(source != nullptr ? source : ".") + "/config/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Changes the first match only. When there is none, the test is marked failed and the text comes
// back unchanged, so an edit that no longer applies cannot pass unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "no '" << from << "' in the shipped file";
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

class RunSimTest : public testing_support::TempDirTest {
protected:
    // The shipped files, recording into the test's directory, with the
    // engine's monitoring off so that nothing is bound.
    SimOptions options(const std::string& engine_changes_from = {}, const std::string& engine_changes_to = {}) {
        std::string engine = replaced(shipped("recording.toml"), "data_dir = \"./data\"",
                                      "data_dir = \"" + (dir_ / "data").string() + "\"");
        // The trailing comment is part of the pattern because only the first match is changed, and
        // a bare "enabled = true" could belong to another table.
        engine = replaced(engine, "enabled = true             # forced off", "enabled = false            # forced off");
        // One further edit for a test that needs a different engine file; an empty pattern means
        // none.
        if (!engine_changes_from.empty()) engine = replaced(engine, engine_changes_from, engine_changes_to);
        SimOptions o;
        o.engine_config = write("engine.toml", engine);
        o.trader.config = write("trader.toml", shipped("trader.toml"));
        o.trader.seed = 7;
        // At 240 ticks to a simulated second, this is a run of 10 simulated seconds.
        o.trader.ticks = 2400;
        return o;
    }

    // A missing or broken manifest makes parse throw, which fails the test.
    nlohmann::json manifest(const std::filesystem::path& run_dir) {
        std::ifstream in(run_dir / "manifest.json");
        return nlohmann::json::parse(in);
    }

    // Counts over all the stream's Parquet files, however many the recorder wrote. A failed read
    // is reported and counted as 0 rows.
    std::size_t rows(const std::filesystem::path& run_dir, const std::string& stream) {
        const testing_support::ReadBack read = testing_support::read_back(run_dir / stream / "*.parquet");
        EXPECT_TRUE(read.ok) << read.error;
        return read.ok ? read.json["rows"].size() : 0;
    }
};

TEST_F(RunSimTest, a_run_reports_the_orders_and_trades_its_closed_recorded_run_holds) {
    const SimResult result = run_sim(options());

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.seed, 7U);
    // Fatal, because the lines below dereference run_dir.
    ASSERT_TRUE(result.run_dir) << "no run recorded";
    EXPECT_EQ(manifest(*result.run_dir)["status"], "closed");
    EXPECT_GT(result.orders, 100U);
    EXPECT_GT(result.trades, 10U);
    // Each order leaves one intent and one book snapshot, so 150 orders mean 150 rows in both
    // streams. Trades are counted apart, since an order may cause none.
    EXPECT_EQ(rows(*result.run_dir, "trade_intents"), result.orders);
    EXPECT_EQ(rows(*result.run_dir, "lob_snapshots"), result.orders);
    EXPECT_EQ(rows(*result.run_dir, "trade_records"), result.trades);
}

TEST_F(RunSimTest, a_stop_asked_for_before_the_first_order_still_closes_the_run) {
    SimOptions o = options();
    // The flag is already true when run_sim starts, so no order may be made, yet the recording
    // must still be closed properly.
    o.stop = std::make_shared<const std::atomic<bool>>(true);
    const SimResult result = run_sim(o);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.orders, 0U);
    ASSERT_TRUE(result.run_dir);
    EXPECT_EQ(manifest(*result.run_dir)["status"], "closed");
}

TEST_F(RunSimTest, a_day_on_the_simulations_clock_run_without_a_length_ends_with_its_last_session) {
    // The shipped day on the simulation's clock, shortened to 26 simulated
    // seconds (6,240 ticks) so that it ends long before the wall-clock budget.
    std::string engine = replaced(shipped("schedule_ticks.toml"), "data_dir = \"./data\"",
                                  "data_dir = \"" + (dir_ / "data").string() + "\"");
    // Matching across the line break picks the enabled key that stands directly above
    // publish_interval_ms, not one in another table.
    engine = replaced(engine, "enabled = true\npublish_interval_ms", "enabled = false\npublish_interval_ms");
    // Everything from this heading on is cut off, so the sessions appended below are the only
    // ones. The check matters: substr with npos would keep the whole text, shipped sessions
    // included.
    const std::size_t sessions = engine.find("# Opening auction");
    ASSERT_NE(sessions, std::string::npos) << "the shipped day's sessions have moved";
    engine = engine.substr(0, sessions);
    ASSERT_NE(engine.find("clock = \"ticks\""), std::string::npos);
    // The five sessions last 5, 1, 14, 5 and 1 seconds, each starting where the one before ends.
    // That makes 26 seconds, and 26 * 240 = 6,240 ticks.
    engine += R"(
[[schedule.sessions]]
start = "00:00:00"
end = "00:00:05"
auction = "call_collect_display"

[[schedule.sessions]]
start = "00:00:05"
end = "00:00:06"
auction = "call_match"

[[schedule.sessions]]
start = "00:00:06"
end = "00:00:20"
auction = "continuous"

[[schedule.sessions]]
start = "00:00:20"
end = "00:00:25"
auction = "call_collect_display"

[[schedule.sessions]]
start = "00:00:25"
end = "00:00:26"
auction = "call_match"
clear_on_end = true
)";
    SimOptions with_length = options();
    with_length.engine_config = write("day.toml", engine);
    // 6,240 + 2,400 = 8,640 ticks, so the tick limit lies 10 simulated seconds beyond the last
    // session.
    with_length.trader.ticks = 26 * 240 + 2400;  // past the day's end, which ends the run first
    SimOptions without_length = with_length;
    without_length.trader.ticks = 0;
    without_length.trader.seconds = 20;
    without_length.trader.seconds_given = true;

    // Both runs share the seed and the engine file, so their orders and trades match if both end
    // at the same simulated moment. A run cut off by the 20 seconds instead would show other
    // counts.
    const SimResult bounded = run_sim(with_length);
    const SimResult open_ended = run_sim(without_length);

    ASSERT_EQ(bounded.exit_status, 0);
    ASSERT_EQ(open_ended.exit_status, 0);
    EXPECT_GT(bounded.orders, 100U);
    EXPECT_EQ(open_ended.orders, bounded.orders) << "the run did not end with the day's last session";
    EXPECT_EQ(open_ended.trades, bounded.trades);
    ASSERT_TRUE(open_ended.run_dir);
    EXPECT_EQ(manifest(*open_ended.run_dir)["status"], "closed");
}

TEST_F(RunSimTest, files_it_cannot_run_end_it_with_status_1_before_anything_is_recorded) {
    struct Case {
        const char* name;
        std::function<void(SimOptions&)> spoil;
    };
    // Each entry spoils one thing in otherwise good options. Adding ".absent" to a path extends
    // the file name, so it points at a file that was never written.
    const std::vector<Case> cases = {
        {"no engine file", [](SimOptions& o) { o.engine_config += ".absent"; }},
        {"no trader file", [](SimOptions& o) { o.trader.config += ".absent"; }},
        {"a schedule-mode engine file",
         [this](SimOptions& o) { o = options("mode = \"tick\"", "mode = \"schedule\""); }},
        {"more agents than the trader runs", [](SimOptions& o) { o.trader.agents = 40000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called afresh for each case, as it also rewrites engine.toml, which the schedule-mode
        // case leaves changed on disk.
        SimOptions o = options();
        c.spoil(o);
        const SimResult result = run_sim(o);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_FALSE(result.run_dir);
        // The cases share one directory, so once a case has started a run, the later ones fail
        // here too. The first trace printed names the cause.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "runs")) << "a run was started";
    }
}

}  // namespace
}  // namespace qorv::sim
