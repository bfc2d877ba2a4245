#pragma once
// The progress bar of a sweep on standard error: runs done of all, failed,
// under way, time gone and about how long is left. On a terminal it is one
// line redrawn in place, and a message is printed above it; elsewhere (a
// log, a cluster's output file) a line is written when a run ends, and at
// most every ten seconds otherwise.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace qorv::sweep {

struct ProgressCounts {
    std::size_t total = 0;
    std::size_t done = 0;     // the sweep's runs that are done, earlier ones included
    std::size_t failed = 0;
    std::size_t running = 0;
    // Runs that ended (done or failed) since this invocation began: the
    // pace of the rest.
    std::size_t ended_here = 0;
    std::size_t left_here = 0;  // runs not yet ended of those this invocation runs
};

// "[#########-----------] 12/32 done, 1 failed, 4 running, 1:05 gone, about 1:50 left"
std::string progress_line(const ProgressCounts& counts, std::chrono::seconds elapsed, std::size_t width = 24);

// "1:05", "1:02:05".
std::string clock_text(std::chrono::seconds seconds);

class ProgressBar {
public:
    ProgressBar(std::FILE* out, bool terminal);
    void show(const ProgressCounts& counts, bool ended_a_run);
    void message(std::string_view text);
    // Leaves the last bar on its line.
    void close();

private:
    std::FILE* out_;
    bool terminal_;
    bool drawn_ = false;
    std::string last_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_line_{};
};

}  // namespace qorv::sweep
