#pragma once
// The commands that prepare the engine for a lock-step run and end it, over
// whichever command channel reaches the engine.
#include <cstdint>

#include "model/order_channel.hpp"

namespace qorv::trader {

// Sends Reset, SetIntakeMode single, SetFeedbackFreq per_order,
// SetFeedbackContent full_lob and trades, and Start, logging each reply or
// failure; a failure never stops the list.
void initialise_engine(CommandChannel& engine);

// What the engine's status (GetStatus) says of its clock, logged either way.
struct EngineClock {
    // Every order it takes is answered (tick mode, or a trading day on the
    // simulation's clock), so that the loop may wait for every answer
    // however late. An engine that does not say counts as one that may drop
    // an order.
    bool answers_every_order = false;
    // Its trading day follows this trader's stamps (clock "ticks"): where
    // the day stands and the tick at which its last session ends (0: no
    // end).
    bool follows_stamps = false;
    std::uint64_t day_ticks = 0;
    std::uint64_t day_end = 0;
};
EngineClock ask_engine_clock(CommandChannel& engine);

// Sends Stop, logging its reply or failure.
void stop_engine(CommandChannel& engine);

}  // namespace qorv::trader
