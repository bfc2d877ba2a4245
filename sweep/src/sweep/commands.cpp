/*
 * Carries out a sweep on this machine and single runs or tasks of it. run_locally plans the sweep,
 * locks its output folder, clears what earlier invocations left, and gives run_pool one job per
 * missing run. Each job is a child that goes through run_one, and the pool's events turn its end
 * into the counts behind the progress bar. Whether a run succeeded is read from both its exit
 * status and its folder on disk. run_task calls run_one for each run on its line.
 */
#include "sweep/commands.hpp"

#include "process/child.hpp"
#include "sweep/layout.hpp"
#include "sweep/pool.hpp"
#include "sweep/progress.hpp"
#include "sweep/slurm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qorv::sweep {

// The precision bounds the print, because a string_view need not end in a zero byte.
void say(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

// hardware_concurrency gives 0 when the number is unknown. Thus 8 cores give 7, and 1 or 0 give 1.
std::size_t default_parallel() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 1;
}

int run_locally(const LocalRunOptions& options, const RunBody& body) {
    Result<Plan> plan = plan_sweep_file(options.sweep_file, options.max_runs);
    if (!plan) {
        say(fmt::format("qorv-sweep: {}", plan.error()));
        return k_exit_refused;
    }
    // Held until the last run has ended: every run reads the plan.
    Result<FileLock> lock = prepare_output(*plan);
    if (!lock) {
        say(fmt::format("qorv-sweep: {}", lock.error()));
        return k_exit_refused;
    }
    const std::filesystem::path out = plan->output;
    // Runs waiting in the cluster's queue would be run twice over (their
    // results would still land once).
    if (Result<std::optional<std::string>> job = job_in_queue(out); !job || *job) {
        // A queue that could not be asked refuses the sweep just as a job found in it does. An
        // error in job picks the second text.
        say(fmt::format("qorv-sweep: {}", job ? fmt::format("job {} of this sweep is in Slurm's queue: `qorv-sweep "
                                                             "submit` follows it; scancel it to run the sweep here",
                                                             **job)
                                              : job.error()));
        return k_exit_refused;
    }
    // With the sweep's lock held here, a run under way is one that an
    // earlier invocation left when it was killed: its process gets SIGTERM
    // with it and stops within its grace, so it is waited for, and then run.
    const auto deadline = std::chrono::steady_clock::now() + k_stop_grace + std::chrono::seconds(5);
    // Looks every 100 ms and gives up at the deadline. A run still under way then is left alone:
    // its locked folder is not removed below, and it is not listed as missing.
    while (any_run_under_way(out) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Both clean-ups come before the count, since run_done only looks for a run's folder. A
    // damaged run still in place would be taken as done and never run again.
    remove_stale_work(out);
    for (const std::string& line : remove_damaged_runs(*plan)) say(fmt::format("qorv-sweep: {}", line));

    std::vector<std::size_t> missing;
    std::size_t done = 0;
    for (const PlannedRun& run : plan->runs) {
        // A run that is neither done nor free to start is left out of both numbers: with 10 runs,
        // 6 done and 1 under way elsewhere, 3 are missing.
        if (run_done(*plan, run)) ++done;
        else if (!run_under_way(out, run.index)) missing.push_back(run.index);
    }
    const std::size_t parallel = options.parallel != 0 ? options.parallel : default_parallel();
    say(fmt::format("qorv-sweep: {} ({}) into {}; {} done already, {} to run, {} at once", counted(plan->runs.size(), "run"),
                    grid_text(plan->vary, plan->seeds.size()), out.string(), done, missing.size(), std::min(parallel, missing.size())));

    std::vector<PoolJob> jobs;
    // Each a copy of this process that goes on as `run-one` would: starting
    // the program again, with its two dozen libraries, took a few
    // milliseconds a run, a tenth of a run of 24,000 ticks.
    for (const std::size_t index : missing) {
        // Path and index are copied into each job. The body is held by reference, which works
        // because run_pool returns before this function does.
        jobs.push_back({{}, [&body, plan = plan_path(out), index] { return run_one(plan, index, body); }});
    }
    // What the entries say themselves (a plan they could not read) goes to
    // one log beside the runs, not over the progress bar.
    const std::filesystem::path entries_log = out / ".sweep" / "entries.log";
    // O_APPEND places each write at the end, so children writing at the same time don't overwrite
    // each other and earlier invocations' messages are kept.
    const int log_fd = ::open(entries_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    ProgressBar bar(stderr, ::isatty(STDERR_FILENO) != 0);
    ProgressCounts counts{plan->runs.size(), done, 0, 0, 0, missing.size()};
    std::size_t stopped = 0;
    bool ended = false;
    bool stopping = false;
    PoolEvents events;
    events.started = [&](std::size_t) { ++counts.running; };
    events.ended = [&](std::size_t job, int status) {
        --counts.running;
        ended = true;
        // The pool numbers its jobs by position, not by run: with runs 4 and 9 missing, job 1 is
        // run 9.
        const std::size_t index = missing[job];
        const PlannedRun& run = plan->runs[index];
        const bool done_now = run_done(*plan, run);
        // Once the pool stops, a run that is not done was stopped, however
        // its process ended.
        if ((WIFEXITED(status) && WEXITSTATUS(status) == k_exit_stopped) || (stopping && !done_now)) {
            // A stopped run counts neither as failed nor as ended, so left_here still includes it.
            ++stopped;
            return;
        }
        ++counts.ended_here;
        --counts.left_here;
        // Both signs are needed. An exit status of success without the run's folder in place falls
        // through and is counted as failed.
        if (WIFEXITED(status) && WEXITSTATUS(status) == k_exit_done && done_now) {
            ++counts.done;
            return;
        }
        ++counts.failed;
        std::string reason;
        // The run normally leaves its own reason on disk. A process that died before it could
        // write one has none, so the wait status and the log are named instead.
        for (const Failure& f : recorded_failures(*plan)) {
            if (f.index == index) reason = f.reason;
        }
        if (reason.empty()) {
            reason = fmt::format("its process ended with {}; its messages: {}", process::describe_wait_status(status),
                                 entries_log.string());
        }
        bar.message(fmt::format("run {} ({}) failed: {}", index, run_label(run, *plan), reason));
    };
    // ended tells the bar whether a run has ended since the last tick, and is cleared once it has
    // been passed on.
    events.tick = [&] {
        bar.show(counts, ended);
        ended = false;
    };
    events.stopping = [&](int signal, bool again) {
        stopping = true;
        bar.message(again ? fmt::format("SIG{} again: killing the runs under way", ::sigabbrev_np(signal))
                          : fmt::format("SIG{}: stopping the runs under way (again to kill them)",
                                        ::sigabbrev_np(signal)));
    };
    Result<PoolResult> result = run_pool(jobs, parallel, log_fd, events);
    if (log_fd >= 0) ::close(log_fd);
    bar.close();
    if (!result) {
        say(fmt::format("qorv-sweep: {}", result.error()));
        return 1;
    }
    // Tested before the all-done case, so a stopped invocation returns 128 + N even when every run
    // got done: 130 for SIGINT, 143 for SIGTERM.
    if (result->stop_signal != 0) {
        say(fmt::format("Stopped by SIG{}: {} of {} runs done, {} failed, {} stopped, {} not started; run the same "
                        "command again to go on",
                        ::sigabbrev_np(result->stop_signal), counts.done, counts.total, counts.failed, stopped,
                        result->not_started));
        return 128 + result->stop_signal;
    }
    if (counts.done == counts.total) {
        say(fmt::format("All {} runs are done: {}", counts.total, out.string()));
        return 0;
    }
    say(fmt::format("{} of {} runs done, {} failed (above); run the same command again to try them again",
                    counts.done, counts.total, counts.total - counts.done));
    return 1;
}

// Reads the plan from disk instead of taking it from the caller, so a child of run_locally and a
// cluster task work alike. An error from run_entry gives 1; an outcome gives the status that
// belongs to it.
int run_one(const std::filesystem::path& plan_file, std::size_t index, const RunBody& body) {
    Result<Plan> plan = read_plan(plan_file);
    if (!plan) {
        say(fmt::format("qorv-sweep: {}", plan.error()));
        return k_exit_refused;
    }
    Result<EntryOutcome> outcome = run_entry(*plan, index, body);
    if (!outcome) {
        say(fmt::format("qorv-sweep: run {}: {}", index, outcome.error()));
        return 1;
    }
    // The index reaches run_entry unchecked, so the label is looked up only when the plan has such
    // a run.
    const std::string label = index < plan->runs.size() ? run_label(plan->runs[index], *plan) : "";
    switch (outcome->status) {
        case EntryStatus::Done: say(fmt::format("run {} ({}) done", index, label)); break;
        case EntryStatus::AlreadyDone: say(fmt::format("run {} ({}) was done already", index, label)); break;
        case EntryStatus::Failed: say(fmt::format("run {} ({}) failed: {}", index, label, outcome->message)); break;
        case EntryStatus::Stopped: say(fmt::format("run {} ({}) {}", index, label, outcome->message)); break;
    }
    return exit_status_of(outcome->status);
}

int run_task(const std::filesystem::path& plan_file, const std::filesystem::path& tasks_file, std::size_t task,
             const RunBody& body) {
    std::ifstream in(tasks_file);
    std::string line;
    // Reads one line more than the task's number, leaving the wanted one in line: task 2 takes
    // three reads. A file with fewer lines is refused.
    for (std::size_t i = 0; i <= task; ++i) {
        if (!std::getline(in, line)) {
            say(fmt::format("qorv-sweep: {} has no task {}", tasks_file.string(), task));
            return k_exit_refused;
        }
    }
    std::istringstream indices(line);
    int status = k_exit_done;
    // Takes numbers until none is left, so "4 9 12" starts three runs and an empty line none,
    // which counts as done.
    for (std::size_t index = 0; indices >> index;) {
        const int one = run_one(plan_file, index, body);
        // A stop ends the task at once and leaves its remaining runs. A failure lets them go on
        // and is remembered: done, 1, done gives 1 in the end, and of several failures the last
        // one's status is returned.
        if (one == k_exit_stopped) return one;
        if (one != k_exit_done) status = one;
    }
    return status;
}

}  // namespace qorv::sweep
