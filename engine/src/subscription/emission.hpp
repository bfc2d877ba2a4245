#pragma once
// When subscription feedback documents leave the engine, and how the
// subscription's buffers fill. The engine core calls these at its hook
// points: the feedback trigger on every pass, the batch-end step, and order
// processing (before, during and after one order).
#include <cstdint>
#include <vector>

#include "engine/matching.hpp"
#include "persistence/rows.hpp"

namespace qorv::engine {

struct Engine;

// Builds the document for the current subscription stamped `timestamp`
// (first sequence: the oldest buffered intent's, else the book's; last
// sequence: the book's), hands it to the transport and starts the buffers
// afresh. The caller has checked that a subscription is set.
void emit_subscription_document(Engine& engine, std::uint64_t timestamp);

// Feedback trigger, every pass: per_order, per_n_orders and
// per_time_interval documents that are due.
void check_subscription_trigger(Engine& engine, std::uint64_t now_us);

// Batch end: the same three frequencies, and per_batch (when an order was
// processed or content gathered since the last document).
void subscription_batch_end(Engine& engine, std::uint64_t now_us);

// Before an order is recorded: a per_same_timestamp subscription sends the
// content of the previous timestamp once the order's timestamp differs.
void flush_same_timestamp(Engine& engine, std::uint64_t order_timestamp);

// Content gathering, each only while the subscription asks for its section.
void record_subscription_intent(Engine& engine, const TradeIntentRow& row);
void record_subscription_trade(Engine& engine, const TradeRecordRow& row);

// After an order's events: counts the order and keeps its book changes
// (an entry even when the order changed nothing).
void record_subscription_order(Engine& engine, const IncomingOrder& order, const std::vector<MatchEvent>& events);

}  // namespace qorv::engine
