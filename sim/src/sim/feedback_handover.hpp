#pragma once
// An engine feedback message as the trader reads it, handed over without
// MessagePack: exactly the frame the trader's decoder reads from the bytes
// the engine writes for those parts (the tests compare the two for every
// member and every edge value), at none of the cost of writing and reading
// them.
#include "data_interface/feedback_decoder.hpp"
#include "messages/feedback_message.hpp"

namespace qorv::sim {

// Fills `out` from `parts`, reusing its vectors.
void read_feedback_parts(const engine::FeedbackParts& parts, trader::FeedbackFrame& out);

}  // namespace qorv::sim
