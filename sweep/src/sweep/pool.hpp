#pragma once
// The local pool: runs a list of jobs (the sweep's `run-one` entries),
// a given number at once, each a process in a group of its own, and reports
// each start and end as it comes.
//
// SIGINT, SIGTERM and SIGHUP stop it: no program starts any more, and each
// one under way gets SIGTERM (its run ends and leaves nothing that looks
// done); the pool returns once they have all ended. A second signal while
// that stop runs sends them SIGKILL instead. The programs run in groups of
// their own, so the terminal's Ctrl-C reaches the pool alone and the pool
// decides; should the pool die, each gets SIGTERM from the kernel.
//
// One thread: the signals and the children's ends are read from a
// signalfd, with a tick every quarter second for the progress bar.
#include "common/result.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qorv::sweep {

// A program to start, or, when `call` is set, a function of this program's
// to run in a child process of its own instead (no program start: see
// process::spawn_call); the child ends with the function's result.
struct PoolJob {
    std::vector<std::string> argv;
    std::function<int()> call;
};

struct PoolEvents {
    std::function<void(std::size_t job)> started = [](std::size_t) {};
    std::function<void(std::size_t job, int wait_status)> ended = [](std::size_t, int) {};
    // After each event and every quarter second.
    std::function<void()> tick = [] {};
    // The stop signal, and whether it came again (SIGKILL then).
    std::function<void(int signal, bool again)> stopping = [](int, bool) {};
};

struct PoolResult {
    // The signal that stopped the pool, or 0 when every job ran.
    int stop_signal = 0;
    std::size_t not_started = 0;
};

// Jobs start in order. The programs' output goes to `output_fd` (-1: the
// null device). Fails only when the pool cannot set itself up; a program
// that cannot be started counts as a job that ended with status 127.
Result<PoolResult> run_pool(const std::vector<PoolJob>& jobs, std::size_t parallel, int output_fd,
                            const PoolEvents& events);

}  // namespace qorv::sweep
