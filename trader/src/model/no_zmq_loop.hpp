#pragma once
// The simulation without an exchange: the scheduler and the decision step
// run against the simulated clock only, and the orders they produce are
// dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "model/base_model.hpp"
#include "utility/random.hpp"

namespace qorv::trader {

struct NoZmqRun {
    // Limit on simulated time: the loop ends once sim_time / 240 reaches it.
    double max_seconds = 0.0;
    // Optional extra ends, tested before each pass: a wall-clock budget from
    // the call's start, and a flag another thread may set.
    std::optional<std::chrono::nanoseconds> wall_budget;
    const std::atomic<bool>* stop = nullptr;
    // The decision generator; the calling thread's entropy-keyed one when
    // absent.
    DecisionRng* decisions = nullptr;
    // The tick at which the run ends, as in the engine run: once an advance
    // of the clock reaches it, before any event at it is handled; 0 for none.
    std::uint64_t ticks = 0;
};

// Runs until the simulated time limit (or an extra end) and leaves the model
// stopped. Logs "Starting simulation (no ZMQ)", one DEBUG line per order
// produced, "Simulation time limit reached" when the limit ends it, and
// "Simulation stopped (no ZMQ)".
void run_no_zmq_loop(BaseModel& model, const NoZmqRun& run);

inline void run_no_zmq_loop(BaseModel& model, double max_seconds) {
    run_no_zmq_loop(model, NoZmqRun{max_seconds, std::nullopt, nullptr, nullptr});
}

}  // namespace qorv::trader
