/*
 * Checks the figures computed from a run's trades and the text and grouping used to hand runs to
 * Slurm. The summary tests feed prices to an accumulator and read back its measures and thinned
 * price path. The Slurm tests split run numbers into tasks and look for exact lines in the
 * generated job script.
 */
#include "sweep/summary.hpp"
#include "sweep/slurm.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qorv::sweep {
namespace {

TEST(Summary, a_measure_without_enough_trades_is_nan_and_the_rest_is_there) {
    struct Case {
        const char* name;
        std::vector<double> prices;
        // True where the measure must be a number, false where it must be NaN.
        bool mean, sd, kurtosis;
    };
    // A spread needs two returns, hence three trades. Still prices give returns of 0 and 0: their
    // spread is a valid 0, but kurtosis would divide by it.
    const std::vector<Case> cases = {
        {"no trade", {}, false, false, false},
        {"one trade", {100.0}, false, false, false},
        {"two trades: one return", {100.0, 101.0}, true, false, false},
        {"still prices: no spread of returns", {100.0, 100.0, 100.0}, true, true, false},
        {"three trades", {100.0, 101.0, 99.0}, true, true, true},
    };
    for (const Case& c : cases) {
        SummaryAccumulator acc;
        for (const double p : c.prices) acc.add_trade(p);
        const Summary s = acc.finish(1.5);
        EXPECT_EQ(s.trades, c.prices.size()) << c.name;
        EXPECT_EQ(std::isnan(s.price_first), c.prices.empty()) << c.name;
        EXPECT_EQ(!std::isnan(s.return_mean), c.mean) << c.name;
        EXPECT_EQ(!std::isnan(s.return_sd), c.sd) << c.name;
        EXPECT_EQ(!std::isnan(s.return_kurtosis), c.kurtosis) << c.name;
        EXPECT_TRUE(std::isnan(s.spread_mean)) << c.name;
        EXPECT_EQ(s.wall_seconds, 1.5) << c.name;
    }
}

TEST(Summary, a_price_path_keeps_every_kth_trade_and_the_last) {
    SummaryAccumulator acc;
    for (int i = 1; i <= 10; ++i) acc.add_trade(100.0 + i);
    const auto path = acc.price_path(4);
    std::vector<std::uint64_t> trades;
    for (const PricePoint& p : path) trades.push_back(p.trade);
    // The 4 bounds the number of points and is not the step: ten trades come back as four points,
    // three apart.
    EXPECT_EQ(trades, (std::vector<std::uint64_t>{1, 4, 7, 10}));
    EXPECT_EQ(path.back().price, 110.0);
}

TEST(Slurm, runs_are_grouped_into_tasks_that_differ_by_one_run_at_most) {
    struct Case {
        std::size_t runs, per_task, max_tasks;
        std::vector<std::size_t> sizes;
    };
    // Eight runs at 3 per task need three tasks, cut at 2, 5 and 8. Ten runs at 1 per task would
    // need ten, but the limit of 4 wins, with cuts at 2, 5, 7 and 10.
    const std::vector<Case> cases = {
        {8, 1, 1000, {1, 1, 1, 1, 1, 1, 1, 1}},
        {8, 3, 1000, {2, 3, 3}},
        {10, 1, 4, {2, 3, 2, 3}},
        {0, 1, 1000, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> runs(c.runs);
        // Numbers from 100 up differ from their positions, so returning positions by mistake would
        // show.
        for (std::size_t i = 0; i < c.runs; ++i) runs[i] = 100 + i;
        const auto tasks = group_runs(runs, c.per_task, c.max_tasks);
        std::vector<std::size_t> sizes, all;
        for (const auto& t : tasks) {
            sizes.push_back(t.size());
            all.insert(all.end(), t.begin(), t.end());
        }
        EXPECT_EQ(sizes, c.sizes) << c.runs << " " << c.per_task << " " << c.max_tasks;
        EXPECT_EQ(all, runs);
    }
}

TEST(Slurm, the_job_script_quotes_every_path_whatever_it_holds) {
    const std::string script =
        job_script("/opt/q o'rv/qorv-sweep", "/data/it's/plan.json", "/data/it's/job-1.tasks", 8, 4);
    EXPECT_NE(script.find("#SBATCH --array=0-7%4\n"), std::string::npos) << script;
    // The task id stands in double quotes because the shell must expand it when the job runs.
    EXPECT_NE(script.find("exec '/opt/q o'\\''rv/qorv-sweep' run-task '/data/it'\\''s/plan.json' "
                          "'/data/it'\\''s/job-1.tasks' \"$SLURM_ARRAY_TASK_ID\"\n"),
              std::string::npos)
        << script;
    EXPECT_EQ(shell_quoted("a'b"), "'a'\\''b'");
}

}  // namespace
}  // namespace qorv::sweep
