/*
 * Parses the command line into one options struct per subcommand and passes it to the function
 * that does the work, whose result becomes the exit status. CLI11 keeps references to the local
 * variables and fills them during parse, so they have to stay alive until then. The simulation
 * body goes only to the subcommands that run simulations in this process; submit gets the
 * program's own path instead.
 */
#include "sweep/cli.hpp"

#include "sweep/commands.hpp"
#include "sweep/report.hpp"
#include "sweep/slurm.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace qorv::sweep {

int sweep_main(int argc, char** argv, const RunBody& body) {
    CLI::App app{"qorv-sweep: runs a sweep of simulations over parameters and seeds, here or on a Slurm cluster, "
                 "into one Parquet dataset"};
    // Exactly one subcommand has to be given. The dispatch at the end relies on this: when the
    // other four were not parsed, it must be run-task.
    app.require_subcommand(1);

    LocalRunOptions local;
    CLI::App* run = app.add_subcommand("run", "Run the sweep's missing runs on this machine");
    run->add_option("sweep", local.sweep_file, "The sweep file (TOML)")->required();
    // Without this option parallel stays 0, which run_locally turns into default_parallel(): 7 on
    // a machine with 8 cores.
    run->add_option("-j,--parallel", local.parallel,
                    "Runs at once (default: the cores less one, at least 1)");
    run->add_option("--max-runs", local.max_runs, "Refuse a grid of more runs than this")
        ->default_val(k_default_max_runs);

    SubmitOptions slurm;
    CLI::App* submit_cmd = app.add_subcommand(
        "submit", "Submit the sweep's missing runs to Slurm as one job array; while its job is in the queue, show "
                  "its progress");
    submit_cmd->add_option("sweep", slurm.sweep_file, "The sweep file (TOML), on a folder every node shares")
        ->required();
    submit_cmd->add_option("-j,--parallel", slurm.parallel, "Tasks running at once (Slurm's %N; default: no limit)");
    submit_cmd->add_option("--runs-per-task", slurm.runs_per_task, "Runs one task runs, one after the other")
        ->default_val(1);
    // This limit can call for more runs per task than --runs-per-task says: 2,500 runs in at most
    // 1,000 tasks need some tasks of 3 runs.
    submit_cmd->add_option("--max-tasks", slurm.max_tasks,
                           "Group runs into at most this many tasks (the cluster's MaxArraySize less one)")
        ->default_val(1000);
    submit_cmd->add_option("--sbatch-arg", slurm.sbatch_args,
                           "An option for sbatch (--partition=..., --time=...); repeat for more");
    submit_cmd->add_flag("--wait", slurm.wait, "Follow the job with a progress bar until it leaves the queue");
    submit_cmd->add_option("--max-runs", slurm.max_runs, "Refuse a grid of more runs than this")
        ->default_val(k_default_max_runs);

    ReportOptions report_options;
    CLI::App* report_cmd = app.add_subcommand(
        "report", "Write the sweep's report: each measure against each varied key, and a few price paths");
    report_cmd->add_option("sweep", report_options.sweep_file, "The sweep file (TOML)")->required();
    report_cmd->add_option("-o,--output", report_options.page, "The page to write (default: <output>/report.html)");
    report_cmd->add_option("--max-runs", report_options.max_runs, "Refuse a grid of more runs than this")
        ->default_val(k_default_max_runs);

    // run-one and run-task both write to plan_file; only one of them can be parsed, so they don't
    // clash.
    std::filesystem::path plan_file, tasks_file;
    std::size_t index = 0, task = 0;
    CLI::App* one = app.add_subcommand("run-one", "Run one planned run of a sweep (what `run` starts for each run)");
    one->add_option("plan", plan_file, "The sweep's plan (<output>/sweep.json)")->required();
    one->add_option("index", index, "The run's number in the plan")->required();
    CLI::App* task_cmd =
        app.add_subcommand("run-task", "Run the runs of one task of a submission (what a job array's task runs)");
    task_cmd->add_option("plan", plan_file, "The submission's plan")->required();
    task_cmd->add_option("tasks", tasks_file, "The submission's list of runs, one line per task")->required();
    // Counted from 0, as run_task counts the lines of the tasks file.
    task_cmd->add_option("task", task, "The task's number (SLURM_ARRAY_TASK_ID)")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Asking for help also arrives here as an exception. app.exit prints the help or the error
        // and gives 0 for help, another status for bad input.
        return app.exit(e);
    }
    // The real path of the running program, since argv[0] may be a bare name or relative to
    // another folder.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (submit_cmd->parsed()) return submit(slurm, self);
    if (report_cmd->parsed()) return write_report(report_options);
    if (run->parsed()) return run_locally(local, body);
    if (one->parsed()) return run_one(plan_file, index, body);
    return run_task(plan_file, tasks_file, task, body);
}

}  // namespace qorv::sweep
