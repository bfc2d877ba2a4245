#pragma once
// `qorv-sweep submit SWEEP.toml`: the same sweep as a Slurm job array, on a
// folder every node shares. Each array task runs its share of the missing
// runs through the one entry the local pool uses (`run-task`, which calls
// run_entry for each of its runs), so the tasks write what local runs
// write, and a run is done, failed or missing in the same way.
//
// One submission at a time: while the last one's job is in the queue the
// command shows its progress instead of submitting again (and with --wait
// follows it to its end); once it has left, the command collects the
// failures and submits only what is still missing. Everything a submission
// needs is written beside the runs, under .sweep/slurm/: the plan as it was
// submitted (the tasks read that, so a sweep file changed meanwhile cannot
// renumber their runs), the task list (one line of run numbers per task),
// the job script and each task's output.
#include "common/result.hpp"
#include "sweep/plan.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qorv::sweep {

struct SubmitOptions {
    std::filesystem::path sweep_file;
    std::size_t max_runs = k_default_max_runs;
    // Slurm's own limit on tasks running at once (--array=...%N); 0: none.
    std::size_t parallel = 0;
    std::size_t runs_per_task = 1;
    // Past this many tasks, runs are grouped: clusters cap the size of an
    // array (MaxArraySize, 1001 unless set).
    std::size_t max_tasks = 1000;
    std::vector<std::string> sbatch_args;
    bool wait = false;
};

// The task list: each task's runs, so that no task has more than one run
// more than another, in order.
std::vector<std::vector<std::size_t>> group_runs(const std::vector<std::size_t>& runs, std::size_t runs_per_task,
                                                 std::size_t max_tasks);

// The job script that runs task $SLURM_ARRAY_TASK_ID with `program`.
std::string job_script(const std::filesystem::path& program, const std::filesystem::path& plan_file,
                       const std::filesystem::path& tasks_file, std::size_t tasks, std::size_t parallel);

// `text` as one word of a POSIX shell, whatever it holds.
std::string shell_quoted(std::string_view text);

int submit(const SubmitOptions& options, const std::filesystem::path& program);

// The job of the sweep's last submission while it is in Slurm's queue,
// else nothing (also when the sweep was never submitted).
Result<std::optional<std::string>> job_in_queue(const std::filesystem::path& output);

}  // namespace qorv::sweep
