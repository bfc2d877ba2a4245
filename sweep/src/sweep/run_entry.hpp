#pragma once
// The one entry that runs one planned run, whoever calls it: the local
// pool (one `qorv-sweep run-one` process per run) and the cluster's job
// array (a task calls it for each of its runs) are only two ways of calling
// it, so a run writes the same wherever it ran.
//
// The entry works in a fresh work folder (layout.hpp): it writes the run's
// two files there, then runs the run's body in a child process of its own,
// whose output goes to the folder's "run.log", so that a crash of the run
// ends only that run and the entry can still say what happened. The child
// writes the summary and the run's record; only when it ended well and
// they are there does the entry move the folder into place. A failed try
// is kept with its reason under .sweep/failed; a try stopped by a signal
// (Ctrl-C, the cluster's scancel or time limit) leaves nothing.
#include "common/result.hpp"
#include "sweep/plan.hpp"
#include "sweep/run_files.hpp"
#include "sweep/summary.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qorv::sweep {

struct RunContext {
    const Plan& plan;
    const PlannedRun& run;
    // The run's files, written as "engine.toml" and "trader.toml" in the
    // folder, which is the body's working directory.
    const RunFiles& files;
    std::uint64_t agents = 0;
    std::filesystem::path folder;
};

struct RunOutcome {
    Summary summary;
    std::vector<PricePoint> price_path;
};

// Runs the run itself (the simulation) and measures it; its error is the
// reason the run failed.
using RunBody = std::function<Result<RunOutcome>(const RunContext&)>;

enum class EntryStatus { Done, AlreadyDone, Failed, Stopped };

struct EntryOutcome {
    EntryStatus status = EntryStatus::Done;
    // Failed: the reason and the log's place; otherwise empty.
    std::string message;
};

// The exit status of a `run-one` process for each outcome, so that the
// pool knows what happened without parsing text; any other status means the
// entry itself could not do its work (its message is on its standard error).
inline constexpr int k_exit_done = 0;
inline constexpr int k_exit_failed = 3;
inline constexpr int k_exit_stopped = 4;

// How long a stopped run's process has to end after its SIGTERM before it
// gets SIGKILL.
inline constexpr std::chrono::seconds k_stop_grace{10};
int exit_status_of(EntryStatus status) noexcept;

// Runs run `index` of `plan` unless it is done. SIGINT, SIGTERM and SIGHUP
// stop the run under way (its child gets SIGTERM, then SIGKILL after 10 s)
// and give Stopped; the caller's signal mask and handlers are as they were
// when it returns.
Result<EntryOutcome> run_entry(const Plan& plan, std::size_t index, const RunBody& body);

// The reason of a failed try from how its child ended and its log, read at
// `log` and named as `shown_as` (where it is kept): "exit status 1" or
// "killed by SIGSEGV", then the log's last error line with its place
// ("<log>:<line>: <text>") or, without one, the log's place.
std::string failure_reason(int wait_status, const std::filesystem::path& log, const std::filesystem::path& shown_as);

}  // namespace qorv::sweep
