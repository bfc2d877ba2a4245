/*
 * Checks the path from a sweep file to a plan, and from there to the files of a run and the output
 * folder. The fixture writes a small sweep beside copies of the shipped engine and trader files in
 * a temporary folder, plans it with the real reader and planner, and the tests look at the order
 * and folders of the runs, the edited files, the JSON form and the refusals. The tests at the end
 * plan from the shipped config folder directly.
 */
#include "sweep/layout.hpp"
#include "sweep/plan.hpp"

#include "config/config.hpp"
#include "config/trader_config.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

namespace qorv::sweep {
namespace {

namespace fs = std::filesystem;

// Each call of sweep_file overwrites the same three files, so plan_of has to read them before the
// next call.
class PlanTest : public testing_support::TempDirTest {
protected:
    // The shipped files, copied with `engine_edit` applied to the engine's.
    std::string sweep_file(const std::string& vary, const std::string& engine_text_extra = "",
                           const std::string& ticks = "2400") {
        const fs::path config = fs::path(QORV_TEST_SOURCE_DIR) / "config";
        std::ifstream engine_in(config / "recording.toml");
        std::string engine((std::istreambuf_iterator<char>(engine_in)), {});
        // The extra text goes after the last line of recording.toml, so it should open with a
        // table header or be a comment; a bare key would fall into whichever table comes last
        // there.
        write("engine.toml", engine + engine_text_extra);
        fs::copy_file(config / "trader.toml", dir_ / "trader.toml", fs::copy_options::overwrite_existing);
        // `vary` comes last so that its lines belong to [vary]. With seeds = 2 and no base_seed
        // the seeds are 1 and 2.
        return write("sweep.toml", "[sweep]\nengine = \"engine.toml\"\ntrader = \"trader.toml\"\nticks = " + ticks +
                                       "\nseeds = 2\noutput = \"out\"\n[vary]\n" + vary);
    }

    // Uses EXPECT because gtest's ASSERT macros work only in functions that return void.
    Plan plan_of(const std::string& path) {
        auto sweep = read_sweep_file(path);
        EXPECT_TRUE(sweep) << sweep.error();
        auto plan = make_plan(*sweep);
        EXPECT_TRUE(plan) << plan.error();
        return *plan;
    }
};

// Three values by two values by two seeds make 12 runs. The seed changes slowest and the last
// column fastest: run 5 is the last of seed 1, and run 6 starts again with seed 2. The folders put
// agents first although the file lists it second.
TEST_F(PlanTest, holds_every_combination_times_every_seed_seed_by_seed_each_in_its_folder) {
    const Plan plan = plan_of(sweep_file("\"trader.agent_params.lambda_b\" = [120, 240, 480]\nagents = [200, 1000]\n"));
    ASSERT_EQ(plan.runs.size(), 12u);
    EXPECT_EQ(plan.output, dir_ / "out");
    EXPECT_EQ(plan.runs[0].folder, "agents=200/lambda_b=120/seed=1");
    EXPECT_EQ(plan.runs[1].folder, "agents=200/lambda_b=240/seed=1");
    EXPECT_EQ(plan.runs[5].folder, "agents=1000/lambda_b=480/seed=1");
    EXPECT_EQ(plan.runs[6].folder, "agents=200/lambda_b=120/seed=2");
    std::set<std::string> folders;
    for (const PlannedRun& r : plan.runs) folders.insert(r.folder);
    EXPECT_EQ(folders.size(), 12u);
}

TEST_F(PlanTest, a_runs_files_are_the_base_with_its_values_and_the_sweeps_own_keys_put_in) {
    const Plan plan = plan_of(sweep_file("\"trader.agent_params.lambda_b\" = [120, 240]\n"
                                         "\"engine.persistence.flush_batch_threshold\" = [500, 2000]\n"));
    // flush_batch_threshold sorts before lambda_b, so lambda_b changes faster: the runs of seed 1
    // are 500/120, 500/240, 2000/120 and 2000/240.
    const PlannedRun& run = plan.runs[3];  // 2000, 240, seed 1
    auto files = make_run_files(plan, run);
    ASSERT_TRUE(files) << files.error();
    // The files are read back with the program's own readers, so the test holds the values and not
    // how the text is laid out.
    auto engine = engine::parse_config_text(files->engine);
    ASSERT_TRUE(engine) << engine.error().display();
    auto trader = trader::parse_trader_config(files->trader);
    ASSERT_TRUE(trader) << trader.error();
    EXPECT_EQ(engine->persistence.flush_batch_threshold, 2000u);
    EXPECT_EQ(engine->persistence.data_dir, ".");
    EXPECT_FALSE(engine->monitor.enabled);
    EXPECT_EQ(trader->agent_params.lambda_b, 240);
    EXPECT_EQ(trader->general.seed, std::optional<std::uint64_t>(1));
    EXPECT_EQ(trader->general.ticks, 2400u);
    // Everything else as the base files have it.
    auto base_engine = engine::Config::load((dir_ / "engine.toml").string());
    // Makes the same three changes to the base by hand and compares the whole config, so a change
    // to some other field would show as a difference.
    ASSERT_TRUE(base_engine);
    base_engine->persistence.flush_batch_threshold = 2000;
    base_engine->persistence.data_dir = ".";
    base_engine->monitor.enabled = false;
    EXPECT_EQ(*engine, *base_engine);
    // The same bytes every time: a cluster's task makes what the planner made.
    EXPECT_EQ(*make_run_files(plan, run), *files);
}

TEST_F(PlanTest, survives_its_json_form_whole) {
    // Goes through text and back, not just through the JSON object, so the floats of BW_K must
    // survive being printed. BW_K comes before agents in the folder because capitals sort before
    // small letters.
    const Plan plan = plan_of(sweep_file("\"trader.bw_params.BW_K\" = [0.01, 0.02]\nagents = [200]\n"));
    auto back = plan_from_json(nlohmann::json::parse(plan_to_json(plan).dump()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plan);
    EXPECT_EQ(plan.runs[1].folder, "BW_K=0.02/agents=200/seed=1");
}

TEST_F(PlanTest, an_output_folder_of_another_experiment_is_refused_but_more_values_and_seeds_are_welcome) {
    // The plans of this test share one output folder. The first prepare_output leaves its
    // experiment there, and the later calls are compared with it, so the order of the calls
    // matters.
    const Plan first = plan_of(sweep_file("agents = [200, 300]\n"));
    ASSERT_TRUE(prepare_output(first));
    // More values and another comment: the same experiment.
    EXPECT_TRUE(prepare_output(plan_of(sweep_file("agents = [200, 300, 400]\n", "# a comment\n"))));

    struct Case {
        const char* name;
        Plan plan;
        std::string expected;
    };
    // The entries are made from top to bottom, and each plan is finished before the next one
    // overwrites the files on disk. The expected texts quote the first sweep's 2400 ticks and its
    // key agents.
    const std::vector<Case> cases = {
        {"longer runs", plan_of(sweep_file("agents = [200, 300]\n", "", "4800")),
         "its runs last 2400 ticks, this sweep's 4800"},
        {"another key", plan_of(sweep_file("\"trader.agent_params.lambda_b\" = [1]\n")),
         "it varies \"agents\", this sweep \"trader.agent_params.lambda_b\""},
        {"another engine file", plan_of(sweep_file("agents = [200]\n", "[intake]\nmode = \"single\"\n")),
         "its engine file differs from this sweep's at `intake`"},
    };
    for (const Case& c : cases) {
        auto refused = prepare_output(c.plan);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_NE(refused.error().find("holds the results of another sweep (" + c.expected + ")"), std::string::npos)
            << c.name << ": " << refused.error();
    }

    // One empty file is enough for the refusal. The plan is the accepted one with nothing but its
    // output changed, so the folder is what gets it refused.
    fs::create_directories(dir_ / "other");
    write("other/notes.txt", "");
    Plan elsewhere = first;
    elsewhere.output = dir_ / "other";
    auto refused = prepare_output(elsewhere);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("holds files but no sweep"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace qorv::sweep

namespace qorv::sweep {
namespace {

// The last run has the last value of each column and the last seed, so with the count it pins the
// far end of the grid. A change to the shipped sweep.toml has to be followed here.
TEST(ShippedSweep, plans_its_grid_of_the_shipped_files) {
    auto sweep = read_sweep_file(std::filesystem::path(QORV_TEST_SOURCE_DIR) / "config" / "sweep.toml");
    ASSERT_TRUE(sweep) << sweep.error();
    auto plan = make_plan(*sweep);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->runs.size(), 48u);
    EXPECT_EQ(plan->runs.back().folder, "agents=1000/lambda_b=480/seed=8");
}

}  // namespace
}  // namespace qorv::sweep

namespace qorv::sweep {
namespace {

// Reading the sweep text succeeds, since that does not open the engine file; the refusal comes
// from make_plan, which does. The text leaves `seeds` out, which stands for the single seed 1.
TEST(ShippedSweep, a_schedule_mode_engine_file_is_refused_before_any_run) {
    const std::filesystem::path config = std::filesystem::path(QORV_TEST_SOURCE_DIR) / "config";
    auto sweep = parse_sweep_file("[sweep]\nengine = \"" + (config / "schedule.toml").string() + "\"\ntrader = \"" +
                                      (config / "trader.toml").string() + "\"\nticks = 10\noutput = \"out\"\n",
                                  "s.toml");
    ASSERT_TRUE(sweep) << sweep.error();
    auto plan = make_plan(*sweep);
    ASSERT_FALSE(plan);
    EXPECT_NE(plan.error().find("qorv-sim runs tick-mode engine files only"), std::string::npos) << plan.error();
}

}  // namespace
}  // namespace qorv::sweep
