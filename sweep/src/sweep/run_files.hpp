#pragma once
// Every run's files are the base engine and trader files with the run's
// values put in, and with the keys the sweep owns set: the engine records
// under the run's own folder (`persistence.data_dir = "."`, the folder the
// run works in) and publishes no monitoring (`monitor.enabled = false`:
// runs side by side would all bind the file's fixed endpoint, and nobody
// watches them), the trader's `general.seed` and `general.ticks` are the
// run's. A run's two files alone therefore repeat it.
//
// The texts are made by one pure function of the base texts and the run's
// values, so the planner, the local runs and the cluster's tasks all make
// the same bytes.
#include "common/result.hpp"
#include "sweep/sweep_file.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace qorv::sweep {

struct RunFiles {
    std::string engine;
    std::string trader;
    bool operator==(const RunFiles&) const = default;
};

// A base file read, checked by its own program's reader, and written back
// in the one form every run starts from: the keys the sweep sets or varies
// left out, comments and layout gone. Two files that differ only there give
// the same text.
struct BaseFiles {
    std::string engine;
    std::string trader;
    bool operator==(const BaseFiles&) const = default;
};

Result<BaseFiles> read_base_files(const SweepFile& sweep);

// The same with the varied keys left in at the values the files give
// them: what one varied value is checked against on its own.
Result<BaseFiles> read_base_files_as_written(const SweepFile& sweep);

// One value of each varied key, in the sweep's order of keys.
using RunValues = std::span<const ParamValue>;

// The run's files; fails only when a base file writes a table that holds a
// varied key as a list by position (the value has no key to go to).
Result<RunFiles> make_run_files(const BaseFiles& base, std::span<const Parameter> vary, RunValues values,
                                std::uint64_t seed, std::uint64_t ticks);

// What the engine's and the trader's own readers and checks say of a run's
// files, and whether qorv-sim runs them: nothing, or "the engine refuses its
// file: ...", "the trader refuses its file: ..." or why qorv-sim would not.
Result<void> check_run_files(const RunFiles& files);

// The agent count a run's trader file gives.
Result<std::uint64_t> run_agents(const RunFiles& files);

}  // namespace qorv::sweep
