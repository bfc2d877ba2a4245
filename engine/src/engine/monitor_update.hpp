#pragma once
// Building the periodic monitoring update from the engine's state. The due
// check and the hand-over to EngineIo stay with publish_monitor_update; this
// file gathers the picture and resets what accumulates between updates.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "messages/monitor_update_message.hpp"
#include "persistence/persistence.hpp"

namespace qorv::engine {

// Builds one update for engine time `now_us`, `elapsed_ms` after the previous
// one, and resets the per-interval state it reports: the order and trade
// counts, the StatsDelta counters and the price update list. With monitoring
// off the update carries no book, counters or price updates, and zeros for
// the totals, rates and book figures, but the resets happen all the same.
MonitorUpdate build_monitor_update(Engine& engine, std::uint64_t now_us, std::uint64_t elapsed_ms);

// {"kind": kind}
nlohmann::json rule_kind_object(std::string_view kind);

// The rule as monitors see it: {"kind": "continuous"}, {"allow_cancel": b,
// "kind": "pool_collect", "publish_indicative": b}, {"kind": "pool_match"},
// {"kind": "reject", "reason": "lunch_break"}.
nlohmann::json current_rule_object(const TradingRule& rule);

// One stream's back-pressure picture; the fill is
// min(100, queued * 100 / max(capacity, 1)) in whole percent.
PersistenceStreamState persistence_stream_state(std::uint64_t dropped_count, ChannelState channel_state,
                                                std::uint64_t pending_records, std::uint64_t queued_batches,
                                                std::uint64_t capacity_batches);

}  // namespace qorv::engine
