#pragma once
// One whole simulation in one process: the engine's file and the trader's,
// read and checked as qorv-engine and qorv-trader read and check them; the
// engine set up by the trader's own start-up commands; the agents trading
// with it in lock-step on the caller's thread until the run's length in
// ticks, its wall-clock limit or a stop; the recorded run closed. It records
// the rows that qorv-engine with qorv-trader over ZeroMQ records for the
// same seed and length.
//
// An entry that others can call in-process (a sweep's runner, a benchmark):
// it logs, but leaves logging's set-up, signals and printing to its caller.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "config/cli.hpp"
#include "config/config.hpp"
#include "data_interface/feedback_decoder.hpp"

namespace qorv::sim {

struct SimOptions {
    // The engine's file. qorv-sim runs tick mode, or a trading day on the
    // simulation's clock; a day on the wall clock is refused.
    std::string engine_config = "config/default.toml";
    // The trader's run options: its file, agents, seconds, seed, ticks and
    // --monitor. The switches of the talk with an engine in another process
    // are not looked at.
    trader::Args trader;
    // Set from another thread (a signal's watcher) to end the run at the
    // next pass; the run is still closed. Null for none.
    std::shared_ptr<const std::atomic<bool>> stop;
    // Shown every feedback frame the trader reads (a sweep measures each
    // run's market from what the run saw); empty for none.
    std::function<void(const trader::FeedbackFrame&)> on_feedback;
    // Whether the recording keeps its row-group journal, which syncs every
    // row group to disk so that a later engine can finish the files of a
    // run that died. Off for a run that is made again from the start when it
    // dies (a sweep's): its files are the same, written without a sync.
    bool row_group_journal = true;
};

struct SimResult {
    // 0 for a run that went to its end or was stopped; 1 when a file was
    // refused or the engine could not be built, as the two programs end.
    int exit_status = 0;
    // The seed every random draw of the run followed.
    std::uint64_t seed = 0;
    std::uint64_t orders = 0;
    std::uint64_t trades = 0;
    // The directory of the recorded run, closed; none when recording is off
    // or the run could not be opened.
    std::optional<std::filesystem::path> run_dir;
};

SimResult run_sim(const SimOptions& options);

// Whether qorv-sim runs an engine file the engine itself accepts: tick mode,
// or a trading day on the simulation's clock. A day on the wall clock would
// pace itself on the wall clock, so the reason, naming the keys, comes back
// instead; whoever plans runs of qorv-sim asks this before any starts.
Result<void> check_sim_runs(const engine::Config& config);

}  // namespace qorv::sim
