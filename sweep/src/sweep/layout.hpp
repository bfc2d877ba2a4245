#pragma once
// The output folder of a sweep:
//
//   <out>/sweep.json                       the plan (plan.hpp)
//   <out>/agents=200/lambda_b=240/seed=7/  one finished run: its streams,
//                                          summary.parquet, run.json, its
//                                          two files and its log
//   <out>/.sweep/lock                      held by the `run` that works here
//   <out>/.sweep/work/<index>.<host>.<pid>/ a run under way
//   <out>/.sweep/failed/<index>/           a run's last failed try, with
//                                          "failure.txt" (the reason)
//   <out>/.sweep/slurm/                    submissions (slurm.hpp)
//
// A run's folder comes into being only by the rename of its complete work
// folder, so a run is done exactly when its folder exists: a run killed at
// any moment leaves a work folder, never a run that looks done. A work
// folder is locked (flock) by the process that runs it; one whose lock is
// free belongs to a run that died, and goes at the next start.
#include "common/result.hpp"
#include "sweep/plan.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorv::sweep {

namespace fs = std::filesystem;

fs::path plan_path(const fs::path& output);
fs::path run_path(const Plan& plan, const PlannedRun& run);
fs::path failed_path(const fs::path& output, std::size_t index);

bool run_done(const Plan& plan, const PlannedRun& run);

// Reads the plan a folder holds.
Result<Plan> read_plan(const fs::path& plan_file);

// Writes `text` to `path` through a temporary file and a rename.
Result<void> write_file_atomically(const fs::path& path, std::string_view text);

// An exclusive lock on a file, held while the object lives.
class FileLock {
public:
    // Nothing when another process holds it.
    static Result<std::optional<FileLock>> try_lock(const fs::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Makes the output folder ready for `plan`: refused when it holds the
// results of another experiment (same_experiment) or anything but a sweep,
// or while another invocation works on it; otherwise the plan is written
// (whole, through a rename) as its "sweep.json", and the lock that keeps
// every other invocation from rewriting it comes back, to be held for as
// long as the runs read it.
Result<FileLock> prepare_output(const Plan& plan);

// One try of a run: its folder under .sweep/work, locked while it lives and
// removed when it goes, unless it has been moved away.
class WorkFolder {
public:
    static Result<WorkFolder> create(const fs::path& output, std::size_t index);
    WorkFolder(WorkFolder&& other) noexcept
        : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)), moved_(other.moved_) {}
    WorkFolder& operator=(WorkFolder&&) = delete;
    ~WorkFolder();

    const fs::path& path() const noexcept { return path_; }

    // Moves the finished run into place: false when another try of the
    // same run got there first (this one's results are then dropped).
    Result<bool> move_into_place(const fs::path& run_folder);
    // Keeps this try as the run's last failure, with its reason and its
    // logs, but none of its Parquet files: a query over the dataset's
    // folders ("**/trade_records/*.parquet") reaches into .sweep too.
    Result<void> keep_as_failure(const fs::path& output, std::size_t index, const std::string& reason);

private:
    WorkFolder(fs::path path, FileLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    fs::path path_;
    std::optional<FileLock> lock_;
    bool moved_ = false;
};

// Removes the work folders whose process is gone; gives how many.
std::size_t remove_stale_work(const fs::path& output);

// A run's files reach the disk with the system's writeback, unsynced, so a
// power cut soon after a run was done can leave its folder in place with
// files cut short. Each done run with a Parquet file that lacks its magic at
// either end, or a run.json or manifest.json that does not parse, is removed
// so that it runs again (kept, its files would break every query over the
// dataset); a line for each such run comes back, naming it and the file.
std::vector<std::string> remove_damaged_runs(const Plan& plan);

// Whether a run has a try under way (its work folder's lock is held).
bool run_under_way(const fs::path& output, std::size_t index);
bool any_run_under_way(const fs::path& output);

struct Failure {
    std::size_t index = 0;
    std::string reason;
    fs::path log;  // the run's log
};

// The failures recorded for the plan's runs that are not done.
std::vector<Failure> recorded_failures(const Plan& plan);

// Forgets a run's recorded failure (when it is tried again).
void forget_failure(const fs::path& output, std::size_t index);

}  // namespace qorv::sweep
