/*
 * Turns a sweep into a Slurm job array and reports on it, by calling squeue and sbatch as child
 * processes and looking at the runs on disk. A submit first plans the sweep and asks the queue
 * about the last entry of submissions.json; while that job is listed it is only shown or followed.
 * Otherwise the output is locked, the missing runs are grouped into tasks, and the plan, task list
 * and script are written before sbatch is called. The job's entry is recorded after sbatch accepts
 * it, which is how the next call finds the job. Progress is not stored here: sweep_state counts it
 * afresh each time.
 */
#include "sweep/slurm.hpp"

#include "process/child.hpp"
#include "sweep/commands.hpp"
#include "sweep/layout.hpp"
#include "sweep/progress.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace qorv::sweep {

namespace {

fs::path slurm_folder(const fs::path& output) { return output / ".sweep" / "slurm"; }
fs::path submissions_path(const fs::path& output) { return slurm_folder(output) / "submissions.json"; }

// The submissions made so far, oldest first; an entry that does not name
// its job and plan (a file edited by hand) is left out.
nlohmann::json read_submissions(const fs::path& output) {
    nlohmann::json kept = nlohmann::json::array();
    std::ifstream in(submissions_path(output));
    if (!in) return kept;
    // Parsing without exceptions gives a discarded value for broken text. That is no array, so an
    // unreadable file counts as no submissions.
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_array()) return kept;
    for (const nlohmann::json& entry : j) {
        // Callers take "job" and "plan" from an entry as strings without looking again, so both
        // must be proved here. The contains tests come first because operator[] on a const object
        // needs the key to exist.
        if (entry.is_object() && entry.contains("job") && entry["job"].is_string() && entry.contains("plan") &&
            entry["plan"].is_string()) {
            kept.push_back(entry);
        }
    }
    return kept;
}

// For a run that did not succeed: either the child could not be run at all, or it ended badly and
// its stderr is the reason. argv must not be empty.
std::string command_error(const std::vector<std::string>& argv, const Result<process::Captured>& run) {
    if (!run) return fmt::format("{} could not be run: {}", argv[0], run.error());
    std::string err = run->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return fmt::format("{} ended with {}: {}", argv[0], process::describe_wait_status(run->wait_status), err);
}

// WEXITSTATUS means something only after a normal exit, so a child killed by a signal is ruled out
// before its code is read.
bool succeeded(const Result<process::Captured>& run) {
    return run && WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0;
}

// The states squeue shows for the job's tasks, one a task (pending ones
// of an array included); empty once the job has left the queue.
Result<std::vector<std::string>> queued_states(const std::string& job) {
    // Without -h the header line would count as a task. %T gives the long state names, such as
    // RUNNING, that follow and submit compare with.
    const std::vector<std::string> argv = {"squeue", "-h", "-r", "-j", job, "-o", "%T"};
    Result<process::Captured> run = process::run_captured(argv);
    if (!succeeded(run)) {
        // A job the controller has forgotten is reported as an invalid id.
        if (run && run->err.find("Invalid job id") != std::string::npos) return std::vector<std::string>{};
        // Any other failure stays an error. Returned as an empty list it would read as "the job
        // has left", and submit could then queue the same runs twice.
        return unexpected(command_error(argv, run));
    }
    std::vector<std::string> states;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) states.push_back(line);
    }
    return states;
}

// The three parts may overlap: a failed run that is neither done nor under way is in missing too,
// which is how the next submission takes it again. A run under way is in neither done nor missing.
struct SweepState {
    std::size_t done = 0;
    std::vector<Failure> failures;
    std::vector<std::size_t> missing;  // neither done nor under way
};

SweepState sweep_state(const Plan& plan) {
    SweepState state;
    for (const PlannedRun& run : plan.runs) {
        if (run_done(plan, run)) ++state.done;
        else if (!run_under_way(plan.output, run.index)) state.missing.push_back(run.index);
    }
    state.failures = recorded_failures(plan);
    return state;
}

// An index is used directly as a position in plan.runs, so the failures must come from this same
// plan.
void report_failures(const Plan& plan, const std::vector<Failure>& failures) {
    for (const Failure& f : failures) {
        say(fmt::format("run {} ({}) failed: {}", f.index, run_label(plan.runs[f.index], plan), f.reason));
    }
}

// Follows the job until it leaves the queue, with the progress bar.
Result<void> follow(const Plan& plan, const std::string& job) {
    ProgressBar bar(stderr, ::isatty(STDERR_FILENO) != 0);
    std::size_t last_done = 0;
    while (true) {
        // The queue is asked before the runs are counted. Once it answers that the job has gone,
        // the count that follows takes in what the last tasks wrote; the other way round, a run
        // ending in between would be left out of the last bar.
        Result<std::vector<std::string>> states = queued_states(job);
        if (!states) return unexpected(states.error());
        const SweepState state = sweep_state(plan);
        std::size_t running = 0;
        for (const std::string& s : *states) running += s == "RUNNING" || s == "COMPLETING";
        ProgressCounts counts{plan.runs.size(), state.done, state.failures.size(), running, 0, 0};
        bar.show(counts, state.done != last_done);
        last_done = state.done;
        // Tested after the bar is shown, so the final counts are drawn before the loop ends.
        if (states->empty()) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    bar.close();
    return {};
}

// What is left once no job runs: 0 when every run is done.
int conclude(const Plan& plan) {
    // Counted from disk again, whatever was shown before. submit also comes here without a job
    // when no run is missing; runs still under way then make the result 1.
    const SweepState state = sweep_state(plan);
    report_failures(plan, state.failures);
    if (state.done == plan.runs.size()) {
        say(fmt::format("All {} runs are done: {}", plan.runs.size(), plan.output.string()));
        return 0;
    }
    say(fmt::format("{} of {} runs done, {} failed, {} not run; submit again to run what is missing", state.done,
                    plan.runs.size(), state.failures.size(),
                    plan.runs.size() - state.done - state.failures.size()));
    return 1;
}

}  // namespace

// An error from squeue is passed on, not taken as "not in the queue". Only the newest submission
// is asked about, as in submit.
Result<std::optional<std::string>> job_in_queue(const fs::path& output) {
    const nlohmann::json submissions = read_submissions(output);
    if (submissions.empty()) return std::optional<std::string>();
    const std::string job = submissions.back().at("job").get<std::string>();
    Result<std::vector<std::string>> states = queued_states(job);
    if (!states) return unexpected(states.error());
    return states->empty() ? std::optional<std::string>() : std::optional<std::string>(job);
}

std::vector<std::vector<std::size_t>> group_runs(const std::vector<std::size_t>& runs, std::size_t runs_per_task,
                                                 std::size_t max_tasks) {
    std::vector<std::vector<std::size_t>> tasks;
    if (runs.empty()) return tasks;
    // Zero is taken as one, which also keeps the division below defined.
    runs_per_task = std::max<std::size_t>(runs_per_task, 1);
    // Rounded up: 10 runs at 4 per task need 3 tasks.
    std::size_t count = (runs.size() + runs_per_task - 1) / runs_per_task;
    // The cap wins over runs_per_task: 2500 runs at 1 per task with a cap of 1000 become 1000
    // tasks of 2 or 3 runs. The count never exceeds the number of runs, so no task is empty.
    count = std::min(count, std::max<std::size_t>(max_tasks, 1));
    tasks.resize(count);
    // Task t takes runs t*n/count to (t+1)*n/count: sizes differ by one at most.
    for (std::size_t t = 0; t < count; ++t) {
        // With 10 runs and 3 tasks the bounds are 0, 3, 6 and 10, which gives sizes 3, 3 and 4.
        // Each bound ends one task and starts the next, so no run is skipped or repeated.
        for (std::size_t i = t * runs.size() / count; i < (t + 1) * runs.size() / count; ++i) {
            tasks[t].push_back(runs[i]);
        }
    }
    return tasks;
}

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string job_script(const fs::path& program, const fs::path& plan_file, const fs::path& tasks_file,
                       std::size_t tasks, std::size_t parallel) {
    // Needs at least one task, since tasks - 1 would wrap at zero; submit returns earlier when
    // nothing is missing. Ten tasks, four at once, give 0-9%4.
    std::string array = fmt::format("0-{}", tasks - 1);
    if (parallel != 0) array += fmt::format("%{}", parallel);
    // The output name is relative, so it lands in the folder submit passes as --chdir: job-3.tasks
    // gives job-3-0.out for task 0. The task id stays in double quotes because the shell must fill
    // it in when the task starts, unlike the paths.
    return fmt::format(
        "#!/bin/sh\n"
        "#SBATCH --job-name=qorv-sweep\n"
        "#SBATCH --array={}\n"
        "#SBATCH --ntasks=1\n"
        "#SBATCH --cpus-per-task=1\n"
        "#SBATCH --output={}-%a.out\n"
        "# One task runs the runs on its line of the task list, one after the other.\n"
        "exec {} run-task {} {} \"$SLURM_ARRAY_TASK_ID\"\n",
        array, tasks_file.stem().string(), shell_quoted(program.string()), shell_quoted(plan_file.string()),
        shell_quoted(tasks_file.string()));
}

int submit(const SubmitOptions& options, const fs::path& program) {
    Result<Plan> plan = plan_sweep_file(options.sweep_file, options.max_runs);
    if (!plan) {
        say(fmt::format("qorv-sweep: {}", plan.error()));
        return k_exit_refused;
    }
    const fs::path out = plan->output;
    // Without a plan in the output folder, the list starts empty and the numbering at 1.
    nlohmann::json submissions = fs::exists(plan_path(out)) ? read_submissions(out) : nlohmann::json::array();
    // A job still in the queue: its progress, never a second submission.
    if (!submissions.empty()) {
        const std::string job = submissions.back().at("job").get<std::string>();
        Result<std::vector<std::string>> states = queued_states(job);
        // Not knowing whether the last job is still queued stops the command, since going on could
        // submit its runs a second time.
        if (!states) {
            say(fmt::format("qorv-sweep: {}", states.error()));
            return 1;
        }
        if (!states->empty()) {
            Result<Plan> submitted = read_plan(submissions.back().at("plan").get<std::string>());
            // The run numbers belong to the plan the job was submitted with, which the sweep file
            // may no longer match. The fresh plan serves only when that one cannot be read.
            const Plan& shown = submitted ? *submitted : *plan;
            const SweepState state = sweep_state(shown);
            std::size_t running = 0;
            for (const std::string& s : *states) running += s == "RUNNING" || s == "COMPLETING";
            say(fmt::format("job {} is in the queue: {} of {} runs done, {} failed, {} tasks running, {} waiting",
                            job, state.done, shown.runs.size(), state.failures.size(), running,
                            states->size() - running));
            if (!options.wait) {
                report_failures(shown, state.failures);
                return 0;
            }
            if (auto followed = follow(shown, job); !followed) {
                say(fmt::format("qorv-sweep: {}", followed.error()));
                return 1;
            }
            return conclude(shown);
        }
    }

    // Held until the job is in the queue; its tasks read the plan as it
    // was submitted.
    std::optional<FileLock> lock;
    if (Result<FileLock> locked = prepare_output(*plan); locked) {
        lock.emplace(std::move(*locked));
    } else {
        say(fmt::format("qorv-sweep: {}", locked.error()));
        return k_exit_refused;
    }
    remove_stale_work(out);
    for (const std::string& line : remove_damaged_runs(*plan)) say(fmt::format("qorv-sweep: {}", line));
    // Counted after the two clean-up calls and under the lock, because the missing runs found here
    // are the ones submitted.
    const SweepState state = sweep_state(*plan);
    if (state.missing.empty()) return conclude(*plan);

    const std::size_t number = submissions.size() + 1;
    const fs::path folder = slurm_folder(out);
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path plan_file = folder / fmt::format("job-{}.plan.json", number);
    const fs::path tasks_file = folder / fmt::format("job-{}.tasks", number);
    const fs::path script_file = folder / fmt::format("job-{}.sh", number);
    const auto tasks = group_runs(state.missing, options.runs_per_task, options.max_tasks);
    std::string task_lines;
    for (const auto& task : tasks) {
        std::string line;
        // Runs 4, 7 and 9 give the line "4 7 9". Lines keep the order of the tasks, so the array
        // index picks its line counting from 0.
        for (const std::size_t i : task) line += fmt::format("{}{}", line.empty() ? "" : " ", i);
        task_lines += line + "\n";
    }
    // All three files must be in place before sbatch, as a task can start at once. A failed write
    // ends here with nothing submitted.
    for (const auto& [path, text] : {std::pair{plan_file, plan_to_json(*plan).dump(1) + "\n"},
                                     std::pair{tasks_file, task_lines},
                                     std::pair{script_file, job_script(program, plan_file, tasks_file, tasks.size(),
                                                                       options.parallel)}}) {
        if (auto written = write_file_atomically(path, text); !written) {
            say(fmt::format("qorv-sweep: {}", written.error()));
            return 1;
        }
    }
    // Old failures are forgotten before sbatch, so that later counts show the new job's. Done
    // afterwards, this could wipe out a failure that a quick task had just recorded.
    for (const std::size_t index : state.missing) forget_failure(out, index);

    std::vector<std::string> argv = {"sbatch", "--parsable", "--chdir=" + folder.string()};
    // The user's options go before the script, since sbatch hands whatever follows the script's
    // name to the script itself.
    argv.insert(argv.end(), options.sbatch_args.begin(), options.sbatch_args.end());
    argv.push_back(script_file.string());
    Result<process::Captured> sbatch = process::run_captured(argv);
    if (!succeeded(sbatch)) {
        say(fmt::format("qorv-sweep: {}", command_error(argv, sbatch)));
        return 1;
    }
    // --parsable prints the id, followed by a semicolon and the cluster name where there is one:
    // "1234;east" gives 1234.
    std::string job = sbatch->out.substr(0, sbatch->out.find_first_of(";\n"));
    submissions.push_back({{"job", job}, {"plan", plan_file.string()}, {"tasks", tasks_file.string()}});
    if (auto written = write_file_atomically(submissions_path(out), submissions.dump(1) + "\n"); !written) {
        say(fmt::format("qorv-sweep: {}", written.error()));
        return 1;
    }
    say(fmt::format("qorv-sweep: submitted job {}: {} in {}{}; {} done already. The same command shows its "
                    "progress (--wait follows it)",
                    job, counted(state.missing.size(), "run"), counted(tasks.size(), "task"),
                    options.parallel != 0 ? fmt::format(", at most {} at once", options.parallel) : "", state.done));
    // Let go before the wait, which lasts as long as the job stays in the queue.
    lock.reset();
    if (!options.wait) return 0;
    if (auto followed = follow(*plan, job); !followed) {
        say(fmt::format("qorv-sweep: {}", followed.error()));
        return 1;
    }
    return conclude(*plan);
}

}  // namespace qorv::sweep
