#pragma once
// The documents that GetStatus and GetConfig answer with, built from the
// engine's state at the moment the command is handled. The enumerations
// appear in them under the texts of life_state_name, engine_mode_variant_name,
// price_mode_variant_name and legacy_frequency_text.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"

namespace qorv::engine {

// The names of the legacy content flags that are on, always in the order
// full_lob, lob_delta, trades, best_prices, stats.
std::vector<std::string_view> legacy_content_names(const FeedbackSettings& feedback);

// {book_ask_levels, book_bid_levels, engine_state, mode, monitor_enabled,
//  total_orders, total_trades}; on the simulation's clock also clock
// ("ticks"), day_ticks (where the day's clock stands) and day_end_ticks
// (where the schedule's last session ends; null when no day has one).
nlohmann::json status_document(const Engine& engine);

// {feedback_content, feedback_frequency, lob_depth, monitor_enabled,
//  monitor_publish_interval_ms, persistence {enabled, lob_snapshots,
//  trade_intents, trade_records}, price_mode}
nlohmann::json config_document(const Engine& engine);

}  // namespace qorv::engine
