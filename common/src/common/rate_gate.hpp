#pragma once
// Lets a repeated event through at most once per period, so that a peer that
// repeats a fault cannot flood the log, and counts the events it held back so
// that the next line that passes can say how many there were. Not shared
// between threads: each socket's thread owns its gate.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qorv {

class RateGate {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateGate(Clock::duration period) : period_(period) {}

    // When this event may pass: how many were held back since the last one
    // that passed. Nothing when it is held back.
    std::optional<std::uint64_t> pass(Clock::time_point now = Clock::now()) {
        if (passed_any_ && now - last_ < period_) {
            ++held_back_;
            return std::nullopt;
        }
        passed_any_ = true;
        last_ = now;
        return std::exchange(held_back_, 0);
    }

private:
    Clock::duration period_;
    bool passed_any_ = false;
    Clock::time_point last_{};
    std::uint64_t held_back_ = 0;
};

// The tail of a line that a gate let through: how many like it it held back.
inline std::string held_back_note(std::uint64_t held_back) {
    return held_back == 0 ? std::string() : fmt::format(" ({} more since the last warning)", held_back);
}

}  // namespace qorv
