#pragma once
// The commands that prepare the engine for a lock-step run and end it, over
// whichever command channel reaches the engine.
#include "model/order_channel.hpp"

namespace qorv::trader {

// Sends Reset, SetIntakeMode single, SetFeedbackFreq per_order,
// SetFeedbackContent full_lob and trades, and Start, logging each reply or
// failure; a failure never stops the list.
void initialise_engine(CommandChannel& engine);

// Whether the engine answers every order (tick mode, asked with GetStatus),
// so that the loop may wait for every answer however late; logged either
// way. An engine that does not say counts as one that may drop an order.
bool engine_answers_every_order(CommandChannel& engine);

// Sends Stop, logging its reply or failure.
void stop_engine(CommandChannel& engine);

}  // namespace qorv::trader
