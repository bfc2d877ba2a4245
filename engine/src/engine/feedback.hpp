#pragma once
// Typed feedback: deciding when a message is due, and encoding one straight
// from the book and the content pending in the engine.
#include <cstdint>

#include "messages/feedback_message.hpp"

namespace qorv::engine {

struct Engine;

// Called by the run loop with the engine time after every processed order,
// every batch end and every idle pass; emits when the frequency says so, and
// always when something is pending while the rule is not Continuous.
void check_feedback_trigger(Engine& engine, std::uint64_t now_us);

// Encodes one message from the book, the pending content and the settings
// into the engine's reused buffer, resets the feedback state and hands the
// bytes to the transport.
void emit_feedback(Engine& engine, std::uint64_t timestamp, std::uint64_t sequence);

// Adds to the pending content, dropping the oldest entry once a list holds
// pending_feedback_cap entries (one warning per episode); both set the
// pending flag.
void push_feedback_trade(Engine& engine, const TradeRecordRow& row);
// The same, for a row the caller fills in place (all fields start at their
// defaults): a row built aside and copied in is read back in wider pieces
// than it was written, and that read waits for every field's store.
TradeRecordRow& next_feedback_trade(Engine& engine);
void push_rejection(Engine& engine, const Rejection& rejection);

// Drops the pending trades, book changes and rejections, zeroes the orders
// since the last feedback and clears the pending flag (the book-clearing
// commands and Reset).
void clear_pending_feedback(Engine& engine);

}  // namespace qorv::engine
