#pragma once
// The plan of a sweep: every run it holds, each with its values, its seed
// and its folder, made from the sweep file before anything runs. It is data:
// written to the output folder as "sweep.json", it is what the local runs
// and the cluster's tasks read to know what run N is, and what a later
// invocation holds its own plan against to refuse mixing the results of two
// different experiments in one folder.
//
// Runs are numbered seed by seed: runs 0 to C-1 are the first seed of each
// of the C combinations of values, so a sweep stopped early has a whole grid
// of some seeds rather than some of the grid for every seed.
#include "common/result.hpp"
#include "sweep/run_files.hpp"
#include "sweep/sweep_file.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qorv::sweep {

struct PlannedRun {
    std::size_t index = 0;
    std::vector<ParamValue> values;  // one per varied key, in the plan's order of keys
    std::uint64_t seed = 0;
    // Relative to the output folder: "agents=200/lambda_b=240/seed=7", the
    // varied keys in the plan's order, then the seed.
    std::string folder;
    bool operator==(const PlannedRun&) const = default;
};

struct Plan {
    std::filesystem::path output;  // absolute
    std::uint64_t ticks = 0;
    std::vector<Parameter> vary;
    std::vector<std::uint64_t> seeds;
    BaseFiles base;
    std::vector<PlannedRun> runs;
    bool operator==(const Plan&) const = default;
};

// Reads the base files and plans every run, checking before anything runs
// what each run would be refused for: each varied value on its own against
// the base files, then each combination of values, by the engine's and the
// trader's own readers and checks. Every error names the sweep file, the
// key and the reason.
Result<Plan> make_plan(const SweepFile& sweep, std::size_t max_runs = k_default_max_runs);

// read_sweep_file, then make_plan.
Result<Plan> plan_sweep_file(const std::filesystem::path& sweep_file, std::size_t max_runs = k_default_max_runs);

// The run's files (run_files.hpp).
Result<RunFiles> make_run_files(const Plan& plan, const PlannedRun& run);

// "1 run", "8 runs".
std::string counted(std::size_t n, std::string_view noun);

// "2 values of agents x 3 values of lambda_b x 8 seeds".
std::string grid_text(const std::vector<Parameter>& vary, std::size_t seeds);

// "agents=200 lambda_b=240 seed=7": how messages name a run.
std::string run_label(const PlannedRun& run, const Plan& plan);

nlohmann::json plan_to_json(const Plan& plan);
Result<Plan> plan_from_json(const nlohmann::json& json);

// Nothing when the results of `earlier` and of `now` belong in one dataset:
// the same base files, run length and varied keys (values and seeds may
// have been added or dropped: a run's folder still names the same run).
// Otherwise what differs, for the user.
Result<void> same_experiment(const Plan& earlier, const Plan& now);

}  // namespace qorv::sweep
