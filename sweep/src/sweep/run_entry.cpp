/*
 * Runs one planned run in a forked child and turns the way it ended into an outcome. `run_entry`
 * fills a work folder, forks, and waits for either a stop signal or the child's end; `run_child`
 * runs the body and writes the summary and the record into that folder. The parent learns of
 * success only through the exit status and those two files, then moves the folder into place,
 * keeps it as a failure, or lets it go. The signals have to be blocked before the fork for the
 * wait to work.
 */
#include "sweep/run_entry.hpp"

#include "common/log.hpp"
#include "process/child.hpp"
#include "sweep/layout.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qorv::sweep {

namespace {

constexpr const char* k_target = "qorv_sweep::run";
constexpr int k_stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The child: the run's body with its output in the run's log. Never
// returns.
[[noreturn]] void run_child(const RunContext& context, const RunBody& body, const sigset_t& original_mask) {
    // Handlers are inherited through fork, and one of the caller's could swallow the SIGTERM meant
    // to end this child. The stop signals are still blocked here, so one that comes during the
    // set-up stays pending until the mask is restored.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (const int s : k_stop_signals) ::sigaction(s, &default_action, nullptr);
    ::sigaction(SIGCHLD, &default_action, nullptr);
    // Ends with the entry, whatever ends the entry.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The copies made by `dup2` do not inherit O_CLOEXEC: descriptors 0 to 2 stay open across an
    // exec, while these two originals close.
    const int log_fd = ::open((context.folder / "run.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The log may not be open yet, so a failed set-up tells the parent by its status alone, 120.
    if (log_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(log_fd, STDOUT_FILENO) < 0 ||
        ::dup2(log_fd, STDERR_FILENO) < 0 || ::chdir(context.folder.c_str()) != 0) {
        ::_exit(120);
    }
    ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    log::init_from_env();
    // Colour codes have no place in a file.
    log::install(log::filter_from_env_value(std::getenv("QORV_LOG")), false);
    const auto started = std::chrono::steady_clock::now();
    QORV_INFO(k_target, "Run {} ({}) starts", context.run.index, run_label(context.run, context.plan));
    Result<RunOutcome> outcome = body(context);
    if (!outcome) {
        QORV_ERROR(k_target, "Run failed: {}", outcome.error());
        // `_exit` does not flush stdio, so without this the buffered end of the log would be lost.
        std::fflush(nullptr);
        ::_exit(1);
    }
    Result<void> written = write_summary(context.folder / "summary.parquet", context.plan, context.run,
                                         outcome->summary);
    // The record is written only after the summary was, so the error reported is that of the first
    // write that failed.
    if (written) {
        written = write_run_record(context.folder / "run.json", context.plan, context.run, outcome->summary,
                                   outcome->price_path);
    }
    if (!written) {
        QORV_ERROR(k_target, "Run failed: its summary could not be written: {}", written.error());
        std::fflush(nullptr);
        ::_exit(1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    QORV_INFO(k_target, "Run {} done in {:.1f} s", context.run.index, seconds);
    std::fflush(nullptr);
    ::_exit(0);
}

// The last line of the log that reports an error, with its number.
std::optional<std::pair<std::size_t, std::string>> last_error_line(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string line;
    std::optional<std::pair<std::size_t, std::string>> found;
    // Counts lines from 1, as editors do. A log that cannot be opened yields no line and so no
    // result.
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (line.find(" ERROR ") != std::string::npos) found = {number, line};
    }
    return found;
}

}  // namespace

// A run found done counts as success, so repeating an entry gives status 0 again. The return after
// the switch covers a value outside the enumeration.
int exit_status_of(EntryStatus status) noexcept {
    switch (status) {
        case EntryStatus::Done:
        case EntryStatus::AlreadyDone: return k_exit_done;
        case EntryStatus::Failed: return k_exit_failed;
        case EntryStatus::Stopped: return k_exit_stopped;
    }
    return k_exit_failed;
}

std::string failure_reason(int wait_status, const std::filesystem::path& log, const std::filesystem::path& shown_as) {
    const std::string how = process::describe_wait_status(wait_status);
    if (auto line = last_error_line(log)) {
        return fmt::format("{}; {}:{}: {}", how, shown_as.string(), line->first, line->second);
    }
    return fmt::format("{}; its log: {}", how, shown_as.string());
}

// An error result means that the entry could not do its own work; a run that fails in its child is
// a normal outcome with status Failed.
Result<EntryOutcome> run_entry(const Plan& plan, std::size_t index, const RunBody& body) {
    if (index >= plan.runs.size()) {
        return unexpected(fmt::format("the sweep plans runs 0 to {}, not run {}", plan.runs.size() - 1, index));
    }
    const PlannedRun& run = plan.runs[index];
    if (run_done(plan, run)) return EntryOutcome{EntryStatus::AlreadyDone, {}};
    Result<RunFiles> files = make_run_files(plan, run);
    if (!files) return unexpected(files.error());
    // Read before the work folder is made, so a trader file that is refused creates none.
    Result<std::uint64_t> agents = run_agents(*files);
    if (!agents) return unexpected(agents.error());
    Result<WorkFolder> work = WorkFolder::create(plan.output, index);
    if (!work) return unexpected(work.error());
    for (const auto& [name, text] : {std::pair{"engine.toml", &files->engine}, {"trader.toml", &files->trader}}) {
        if (auto r = write_file_atomically(work->path() / name, *text); !r) return unexpected(r.error());
    }
    const RunContext context{plan, run, *files, *agents, work->path()};

    // The stop signals and the child's end are taken in turn by sigwait:
    // blocked here, and back as they were before this returns.
    sigset_t waited, original;
    sigemptyset(&waited);
    for (const int s : k_stop_signals) sigaddset(&waited, s);
    // Blocked before the fork, so that the SIGCHLD of a child that ends at once stays pending for
    // the wait below instead of being lost.
    sigaddset(&waited, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &waited, &original);
    // An ignored SIGCHLD would reap the child before it could be waited for.
    struct sigaction default_action {}, original_chld {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &default_action, &original_chld);
    // Text still buffered at the fork would be copied into the child and written twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) run_child(context, body, original);
    if (child < 0) {
        // Saved first, since the calls that restore the caller's signal state may change `errno`.
        const int error = errno;
        ::sigaction(SIGCHLD, &original_chld, nullptr);
        ::sigprocmask(SIG_SETMASK, &original, nullptr);
        return unexpected(fmt::format("the run's process could not be started: {}", std::strerror(error)));
    }

    int stop_signal = 0;
    int status = 0;
    bool killed = false;
    std::chrono::steady_clock::time_point kill_at{};
    for (;;) {
        // Asked at the start of each round, because this call and not the signal decides whether
        // the child has ended: a SIGCHLD can also come when it merely stops.
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        siginfo_t info{};
        int signal = 0;
        // The wait has a limit only between the SIGTERM and the SIGKILL. Before a stop there is
        // nothing to time, and after the SIGKILL only the child's end is awaited.
        if (stop_signal != 0 && !killed) {
            const auto left = kill_at - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) {
                ::kill(child, SIGKILL);
                killed = true;
                continue;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // Splits the rest of the grace into whole seconds and nanoseconds: 9.5 s becomes 9 and
            // 500,000,000.
            const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            signal = ::sigtimedwait(&waited, &info, &timeout);
        } else {
            signal = ::sigwaitinfo(&waited, &info);
        }
        // A timeout or an interrupted wait gives -1 and goes round again, where the time left is
        // worked out anew. Further stop signals are taken and dropped, so they neither shorten nor
        // extend the grace.
        if (signal <= 0 || signal == SIGCHLD || stop_signal != 0) continue;
        stop_signal = signal;
        ::kill(child, SIGTERM);
        kill_at = std::chrono::steady_clock::now() + k_stop_grace;
    }
    ::sigaction(SIGCHLD, &original_chld, nullptr);
    ::sigprocmask(SIG_SETMASK, &original, nullptr);

    // With an error code `exists` answers false instead of throwing, so a file that cannot be
    // looked up counts as not there.
    std::error_code ec;
    // A run that ended well just before a stop came is kept all the same.
    const bool complete = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                          std::filesystem::exists(work->path() / "summary.parquet", ec) &&
                          std::filesystem::exists(work->path() / "run.json", ec);
    // Once a stop was asked for, any incomplete end counts as stopped, even when the child failed
    // by itself.
    if (!complete && stop_signal != 0) {
        // The try's folder goes with `work`: a stopped run is simply not done.
        return EntryOutcome{EntryStatus::Stopped, fmt::format("stopped by SIG{}", ::sigabbrev_np(stop_signal))};
    }
    if (complete) {
        // False is reported as AlreadyDone: the run counts as done, though not by this try.
        Result<bool> moved = work->move_into_place(run_path(plan, run));
        if (!moved) return unexpected(moved.error());
        forget_failure(plan.output, index);
        return EntryOutcome{*moved ? EntryStatus::Done : EntryStatus::AlreadyDone, {}};
    }
    // Built before `keep_as_failure`, while the log is still in the work folder.
    const std::string reason = failure_reason(status, work->path() / "run.log",
                                              failed_path(plan.output, index) / "run.log");
    if (auto kept = work->keep_as_failure(plan.output, index, reason); !kept) return unexpected(kept.error());
    return EntryOutcome{EntryStatus::Failed, reason};
}

}  // namespace qorv::sweep
