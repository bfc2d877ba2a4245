/*
 * Turns a sweep's run counts into one line of text and keeps it current on a stream. `show` times
 * the line from the bar's construction and stores it in `last_`; `message` reprints that copy
 * under its own text, and `close` ends the row so that later output starts on a fresh one.
 */
#include "sweep/progress.hpp"

#include <fmt/format.h>

namespace qorv::sweep {

std::string clock_text(std::chrono::seconds seconds) {
    const long long s = seconds.count();
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// Needs `done` no greater than `total`, as `width - filled` is unsigned. Division rounds down: 12
// of 32 at width 24 fills 9 places.
std::string progress_line(const ProgressCounts& c, std::chrono::seconds elapsed, std::size_t width) {
    const std::size_t filled = c.total == 0 ? width : c.done * width / c.total;
    std::string line = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
    line += fmt::format("{}/{} done, {} failed, {} running, {} gone", c.done, c.total, c.failed, c.running,
                        clock_text(elapsed));
    if (c.ended_here > 0 && c.left_here > 0) {
        // Assumes the rest goes at the pace so far: 60 s for 3 ended runs with 5 left gives 100 s,
        // shown as 1:40.
        const auto left = elapsed * static_cast<long long>(c.left_here) / static_cast<long long>(c.ended_here);
        line += fmt::format(", about {} left", clock_text(std::chrono::duration_cast<std::chrono::seconds>(left)));
    }
    return line;
}

ProgressBar::ProgressBar(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

void ProgressBar::show(const ProgressCounts& counts, bool ended_a_run) {
    const auto now = std::chrono::steady_clock::now();
    last_ = progress_line(counts, std::chrono::duration_cast<std::chrono::seconds>(now - started_));
    if (terminal_) {
        std::fprintf(out_, "\r\033[K%s", last_.c_str());
        drawn_ = true;
    } else if (ended_a_run || now - last_line_ >= std::chrono::seconds(10)) {
        std::fprintf(out_, "%s\n", last_.c_str());
        last_line_ = now;
    }
    std::fflush(out_);
}

void ProgressBar::message(std::string_view text) {
    if (terminal_ && drawn_) {
        std::fprintf(out_, "\r\033[K%.*s\n%s", static_cast<int>(text.size()), text.data(), last_.c_str());
    } else {
        std::fprintf(out_, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
    std::fflush(out_);
}

void ProgressBar::close() {
    if (terminal_ && drawn_) std::fprintf(out_, "\n");
    drawn_ = false;
    std::fflush(out_);
}

}  // namespace qorv::sweep
