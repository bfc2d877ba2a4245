#pragma once
// The simulation in lock-step with the exchange engine, over whichever order
// channel reaches it (the ZeroMQ bridge, or qorv-sim's engine in this
// process): each pass waits for
// the feedback that answers the previous order, settles it, re-encodes the
// market state, runs the scheduler and the decision step until one order
// exists, sends it, then runs the monitor steps. An order still unanswered
// after kFeedbackPatience of waiting is given up on, and the pass goes on as
// one without feedback; answers given up on that come later are settled
// after a later pass's own frame, so that the loop is back in step once they
// are all in. The wall-clock budget or the tick at which the run ends,
// whichever comes first, ends the loop, and only while it runs: a paused or
// stopped loop idles, applying monitor commands every 100 ms, until it is
// resumed. A stop asked for from outside ends it at the next pass, paused
// or not.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "model/base_model.hpp"
#include "model/order_channel.hpp"
#include "utility/random.hpp"

namespace qorv::trader {

// The engine answers an order at once in every phase that takes orders, but
// it drops, without a word, one that arrives while a call auction matches,
// and a feedback frame can be lost on the way: a trader that waited for ever
// would trade no more for the rest of its run. Only the time spent waiting
// while the loop runs counts; a trader paused by its monitor is not waiting
// on the engine.
inline constexpr std::chrono::seconds kFeedbackPatience{1};

struct ZmqLoopStats {
    std::uint64_t orders_sent = 0;
    std::uint64_t send_failures = 0;
    // Frames settled, late answers to orders given up on included.
    std::uint64_t feedback_received = 0;
    // Wall-clock time spent waiting for feedback; the rest of the run is the
    // trader's own work.
    std::chrono::nanoseconds waiting{0};
    std::chrono::nanoseconds total{0};
};

struct ZmqRun {
    // The wall-clock budget; infinity for none.
    double seconds = std::numeric_limits<double>::infinity();
    // The run ends when its clock reaches this tick, before any event at it
    // or later is handled, so every order sent is stamped before it and its
    // answer is in; 0 for no such end.
    std::uint64_t ticks = 0;
    // Waits for every answer however long it takes instead of giving up
    // after kFeedbackPatience. Right against an engine that answers every
    // order (tick mode): there a late answer is only late, and going on
    // without it would change what the agents decide next.
    bool await_every_answer = false;
    // The decision generator; the calling thread's entropy-keyed one when
    // null.
    DecisionRng* decisions = nullptr;
    // Set from another thread (a signal's watcher) to end the run at the
    // next pass; null for none.
    const std::atomic<bool>* stop = nullptr;
    // How the start and end lines name the run: the channel it goes over.
    const char* mode = "ZMQ mode";
};

ZmqLoopStats run_zmq_loop(BaseModel& model, OrderChannel& channel, const ZmqRun& run);

inline ZmqLoopStats run_zmq_loop(BaseModel& model, OrderChannel& channel, double seconds,
                                 DecisionRng* decisions = nullptr) {
    return run_zmq_loop(model, channel, ZmqRun{seconds, 0, false, decisions});
}

}  // namespace qorv::trader
