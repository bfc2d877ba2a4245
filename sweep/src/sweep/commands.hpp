#pragma once
// What each subcommand of qorv-sweep does, given its parsed options; each
// returns the process's exit status and writes its messages to standard
// error. main.cpp only parses the command line and hands over.
#include "sweep/run_entry.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qorv::sweep {

// Exit statuses: 0 every run done, 1 a run failed, 2 input refused before
// anything ran, 128 + N stopped by signal N.
inline constexpr int k_exit_refused = 2;

struct LocalRunOptions {
    std::filesystem::path sweep_file;
    std::size_t parallel = 0;  // 0: one per core, less one for the machine's own work, at least 1
    std::size_t max_runs = k_default_max_runs;
};

// `qorv-sweep run SWEEP.toml`: plans, refuses bad input before anything
// runs, then runs what is missing on this machine, each run as `run-one`
// runs it, in a child process of this one.
int run_locally(const LocalRunOptions& options, const RunBody& body);

// `qorv-sweep run-one PLAN INDEX`.
int run_one(const std::filesystem::path& plan_file, std::size_t index, const RunBody& body);

// `qorv-sweep run-task PLAN TASKS TASK`: the runs on line TASK (counted
// from 0) of TASKS, one after the other.
int run_task(const std::filesystem::path& plan_file, const std::filesystem::path& tasks_file, std::size_t task,
             const RunBody& body);

// One line of the program's messages, on standard error.
void say(std::string_view text);

// The default number of runs at once.
std::size_t default_parallel();

}  // namespace qorv::sweep
