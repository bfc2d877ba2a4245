/*
 * Checks how a sweep file is read and which mistakes are refused before a run starts. Parsing
 * turns the text into engine and trader paths, seeds and varied keys, and refuses what can be
 * judged from keys and lists. make_plan then takes the parsed sweep and refuses values or
 * combinations that the engine, the trader or the run limit will not accept. The table-driven
 * tests build their input with one helper and look for fragments of the error message, not its
 * full wording.
 */
#include "sweep/plan.hpp"
#include "sweep/sweep_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qorv::sweep {
namespace {

namespace fs = std::filesystem;

fs::path source_dir() { return QORV_TEST_SOURCE_DIR; }

// A sweep of the shipped files, with `extra` added to its [sweep] table
// and `vary` as its [vary] table.
std::string sweep_text(const std::string& sweep_extra, const std::string& vary) {
    const fs::path config = source_dir() / "config";
    return "[sweep]\nengine = \"" + (config / "recording.toml").string() + "\"\ntrader = \"" +
           (config / "trader.toml").string() + "\"\nticks = 2400\noutput = \"out\"\n" + sweep_extra + "\n[vary]\n" +
           vary + "\n";
}

TEST(SweepFile, reads_the_documented_form_and_orders_the_keys_by_column) {
    auto sweep = parse_sweep_file(
        "[sweep]\nengine = \"../config/recording.toml\"\ntrader = \"../config/trader.toml\"\nticks = 48000\n"
        "seeds = 3\nbase_seed = 7\noutput = \"../data/sweeps/lambda\"\n"
        "[vary]\n\"trader.agent_params.lambda_b\" = [120, 240.5]\nagents = [200, 1000]\n",
        "sweeps/lambda.toml");
    ASSERT_TRUE(sweep) << sweep.error();
    // Relative paths are taken from the sweep file's own folder: "../config" seen from "sweeps/"
    // becomes "config".
    EXPECT_EQ(sweep->engine, fs::path("config/recording.toml"));
    EXPECT_EQ(sweep->output, fs::path("data/sweeps/lambda"));
    EXPECT_EQ(sweep->ticks, 48000u);
    // Three seeds counted up from base_seed 7.
    EXPECT_EQ(sweep->seeds, (std::vector<std::uint64_t>{7, 8, 9}));
    ASSERT_EQ(sweep->vary.size(), 2u);
    // The file lists lambda_b first; the keys come back ordered by column name. The bare name
    // `agents` stands for `general.agents`.
    EXPECT_EQ(sweep->vary[0].column, "agents");
    EXPECT_EQ(sweep->vary[0].path, (std::vector<std::string>{"general", "agents"}));
    EXPECT_EQ(sweep->vary[0].values, (std::vector<ParamValue>{std::int64_t{200}, std::int64_t{1000}}));
    EXPECT_EQ(sweep->vary[1].column, "lambda_b");
    EXPECT_EQ(sweep->vary[1].file, ConfigFile::Trader);
    // A list that mixes integers and floats is one of floats.
    EXPECT_EQ(sweep->vary[1].values, (std::vector<ParamValue>{120.0, 240.5}));
}

TEST(SweepFile, takes_a_list_of_seeds_and_a_sweep_without_varied_keys) {
    auto sweep = parse_sweep_file(sweep_text("seeds = [5, 1, 9]", ""), "s.toml");
    ASSERT_TRUE(sweep) << sweep.error();
    // Listed seeds keep the order in which they were written.
    EXPECT_EQ(sweep->seeds, (std::vector<std::uint64_t>{5, 1, 9}));
    EXPECT_TRUE(sweep->vary.empty());
}

// One faulty sweep, shared by both tests below: the two text parts go to sweep_text, and each
// expected fragment is searched for separately.
struct BadCase {
    const char* name;
    std::string sweep_extra;
    std::string vary;
    // Parts the message must hold, after the file's name that leads it.
    std::vector<std::string> expected;
};

class BadSweepFile : public testing_support::TempDirTest {};

// Each refused before any run starts, with the file, the key and the reason.
TEST_F(BadSweepFile, is_refused_naming_the_file_the_key_and_the_reason) {
    // Where one element of a list is at fault, the key carries its index from zero: in [200, 300,
    // 200] the repeat is at [2]. The huge seed count still fits a signed 64-bit integer, so it is
    // the run limit that refuses it and not the reading of the number.
    const std::vector<BadCase> cases = {
        {"misspelt sweep key", "sead = 3", "", {"line 6", "key sweep.sead", "unknown field `sead`", "`seeds`"}},
        {"unknown engine key", "", "\"engine.matching.price_scal\" = [1]",
         {"key vary.\"engine.matching.price_scal\"", "the engine file has no key `matching.price_scal`"}},
        {"unknown trader key", "", "\"trader.agent_params.lambda\" = [1]",
         {"key vary.\"trader.agent_params.lambda\"", "the trader file has no key"}},
        {"a table", "", "\"trader.agent_params\" = [1]", {"`agent_params` of the trader file is a table"}},
        {"neither file", "", "lambda_b = [1]", {"key vary.lambda_b", "\"engine.\" or \"trader.\""}},
        {"empty list", "", "agents = []", {"key vary.agents", "an empty list of values runs nothing"}},
        {"a string", "", "\"engine.matching.price_mode\" = [\"passive\"]",
         {"key vary.\"engine.matching.price_mode\"[0]", "expected a number"}},
        {"twice", "", "agents = [200, 300, 200]", {"key vary.agents[2]", "value 200 is listed twice"}},
        {"owned by the sweep", "", "\"engine.persistence.data_dir\" = [1]",
         {"`persistence.data_dir` of the engine file is not varied by hand"}},
        {"one column twice", "", "\"engine.intake.mode\" = [1]\n\"engine.engine.mode\" = [2]",
         {"key vary.\"engine.engine.mode\"", "its column `mode` is that of \"engine.intake.mode\" too"}},
        {"no seed", "seeds = 0", "", {"key sweep.seeds", "at least one seed"}},
        {"empty seeds", "seeds = []", "", {"key sweep.seeds", "an empty list of seeds"}},
        {"seed twice", "seeds = [3, 3]", "", {"key sweep.seeds[1]", "seed 3 is listed twice"}},
        {"base_seed with a list", "seeds = [1]\nbase_seed = 4", "", {"key sweep.base_seed", "no meaning"}},
        {"no length", "ticks = 0", "", {"key sweep.ticks", "0 ticks"}},
        {"seeds past any grid", "seeds = 9000000000000000000", "",
         {"key sweep.seeds", "9000000000000000000 seeds are more than 10000 runs", "--max-runs"}},
        {"unknown table", "[vry]", "", {"key vry", "unknown field `vry`"}},
    };
    for (const BadCase& c : cases) {
        std::string text = sweep_text(c.sweep_extra, c.vary);
        // The helper already writes a ticks line, and TOML forbids the same key twice. Its 13
        // characters, newline included, are cut out so that the zero is what gets refused.
        if (c.sweep_extra == "ticks = 0") text.replace(text.find("ticks = 2400\n"), 13, "");
        auto sweep = parse_sweep_file(text, "sweeps/bad.toml");
        ASSERT_FALSE(sweep) << c.name;
        EXPECT_TRUE(sweep.error().starts_with("sweeps/bad.toml: ")) << c.name << ": " << sweep.error();
        for (const std::string& part : c.expected) {
            EXPECT_NE(sweep.error().find(part), std::string::npos) << c.name << ": " << sweep.error();
        }
    }
}

// What only the engine's and the trader's own checks find, with the shipped
// files as the base: also refused before any run starts.
TEST_F(BadSweepFile, with_values_the_programs_refuse_is_refused_by_their_own_checks) {
    // 3000000000 is above the largest i32, 2147483647. In the combination case, 30000 agents with
    // 3 shares each make 90000, over 65535, while 30000 x 1 and 200 x 3 both fit, so the message
    // has to name the pair. The last grid is 2 x 5001 = 10002 runs, just over 10000.
    const std::vector<BadCase> cases = {
        {"out of the trader's range", "", "\"trader.agent_params.lambda_b\" = [240, 3000000000]",
         {"key vary.\"trader.agent_params.lambda_b\", value 3000000000", "the trader refuses its file",
          "expected i32"}},
        {"a value the engine refuses", "", "\"engine.matching.price_scale\" = [100, 0]",
         {"key vary.\"engine.matching.price_scale\", value 0", "the engine refuses its file",
          "a non-zero u32"}},
        {"more agents than the trader runs", "", "agents = [40000]",
         {"key vary.agents, value 40000", "at most 32768 agents"}},
        {"a combination", "", "agents = [200, 30000]\n\"trader.general.initial_stock_amount\" = [1, 3]",
         {"key vary: the runs of agents=30000 initial_stock_amount=3 seed=1", "65535 shares"}},
        {"a grid too large", "seeds = 5001", "agents = [200, 300]",
         {"key vary: the grid of 2 values of agents x 5001 seeds is more than 10000 runs", "--max-runs"}},
    };
    for (const BadCase& c : cases) {
        const std::string path = write("bad.toml", sweep_text(c.sweep_extra, c.vary));
        auto sweep = read_sweep_file(path);
        // Reading has to succeed here, so that the refusal checked next is make_plan's own.
        ASSERT_TRUE(sweep) << c.name << ": " << sweep.error();
        auto plan = make_plan(*sweep);
        ASSERT_FALSE(plan) << c.name;
        // make_plan is given only the parsed sweep, so the sweep must carry the path of its file
        // for the message to begin with it.
        EXPECT_TRUE(plan.error().starts_with(path + ": ")) << c.name << ": " << plan.error();
        for (const std::string& part : c.expected) {
            EXPECT_NE(plan.error().find(part), std::string::npos) << c.name << ": " << plan.error();
        }
    }
}

}  // namespace
}  // namespace qorv::sweep
