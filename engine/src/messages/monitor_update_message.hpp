#pragma once
// The engine's periodic monitoring message and its MessagePack form: a map
// keyed by member name, every record a map, every optional member written as
// nil, except the two trailing members `engine_state` and
// `persistence_state`, whose key is left out when they are absent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/monitoring.hpp"
#include "engine/order_book.hpp"
#include "messages/feedback_message.hpp"

namespace qorv::engine {

// The running configuration as monitors see it; every value is the engine's
// current one, so a command that changes a setting shows at the next update.
struct ConfigSnapshot {
    std::string mode;  // "tick" / "schedule"
    std::string price_mode;  // "passive" / "midpoint" / "aggressive"
    std::uint32_t price_scale = 0;
    std::vector<std::string> stocks;
    std::string feedback_frequency;  // "per_order", ...
    std::uint64_t feedback_n_orders = 0;
    std::uint64_t feedback_interval_ms = 0;
    std::uint64_t feedback_lob_depth = 0;
    // The switches that are on, in the order full_lob, lob_delta, trades,
    // best_prices, stats.
    std::vector<std::string> feedback_content;
    bool monitor_enabled = false;
    std::uint64_t monitor_publish_interval_ms = 0;
    bool persistence_master_enabled = false;
    bool persistence_trade_records = false;
    bool persistence_order_history = false;  // the trade-intents stream
    bool persistence_lob_snapshots = false;
    bool operator==(const ConfigSnapshot&) const = default;
};

struct SystemStatus {
    std::string engine_state;  // "Stopped" / "Running" / "Paused"
    std::string phase;         // SessionPhase name
    std::uint64_t total_orders = 0;
    std::uint64_t total_trades = 0;
    double orders_per_sec = 0.0;
    double trades_per_sec = 0.0;
    std::uint64_t book_bid_levels = 0;
    std::uint64_t book_ask_levels = 0;
    std::uint64_t book_bid_volume = 0;
    std::uint64_t book_ask_volume = 0;
    double spread = 0.0;
    double best_bid = 0.0;
    double best_ask = 0.0;
    std::uint64_t queue_backlog = 0;
    double uptime_sec = 0.0;
    ConfigSnapshot config;
    bool operator==(const SystemStatus&) const = default;
};

struct EngineStateSnapshot {
    std::string life_state;
    nlohmann::json current_rule;  // {"kind": ...} with the rule's members
    std::uint64_t current_time = 0;
    std::string time_source;  // "Sim" / "Passive"
    std::optional<nlohmann::json> schedule;
    bool operator==(const EngineStateSnapshot&) const = default;
};

struct PersistenceStreamState {
    bool enabled = true;
    std::uint8_t channel_fill_pct = 0;  // 0 to 100
    std::string channel_state;          // "normal", "soft_bp", "hard_bp", "overflow"
    std::uint64_t pending_records = 0;
    std::uint64_t total_written_records = 0;
    std::uint64_t overflow_dropped_count = 0;
    bool operator==(const PersistenceStreamState&) const = default;
};

struct PersistenceState {
    std::optional<std::string> run_id;
    PersistenceStreamState trade_intents;
    PersistenceStreamState lob_snapshots;
    PersistenceStreamState trade_records;
    bool operator==(const PersistenceState&) const = default;
};

struct MonitorUpdate {
    std::uint64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::vector<PriceUpdate> price_updates;
    std::optional<LobSnapshot> lob_snapshot;
    std::optional<StatsDelta> stats_delta;
    std::optional<SystemStatus> system_status;
    std::optional<Indicative> indicative;
    std::optional<EngineStateSnapshot> engine_state;
    std::optional<PersistenceState> persistence_state;
    bool operator==(const MonitorUpdate&) const = default;
};

// Appends the update's MessagePack bytes to `out`, which the caller may
// reuse between updates. Throws only what memory exhaustion throws.
void encode_monitor_update(const MonitorUpdate& update, std::vector<std::uint8_t>& out);

// The member writers, each appending to `out`. A writer named after a member
// writes that member's key and then its value (nil for an absent optional
// member); encode_price_update writes one array item, without a key.
void encode_price_update(const PriceUpdate& update, std::vector<std::uint8_t>& out);
void encode_stats_delta(const std::optional<StatsDelta>& stats, std::vector<std::uint8_t>& out);
void encode_system_status(const std::optional<SystemStatus>& status, std::vector<std::uint8_t>& out);
void encode_config_snapshot(const ConfigSnapshot& config, std::vector<std::uint8_t>& out);
void encode_engine_state_snapshot(const EngineStateSnapshot& state, std::vector<std::uint8_t>& out);
void encode_persistence_state(const PersistenceState& state, std::vector<std::uint8_t>& out);

}  // namespace qorv::engine
