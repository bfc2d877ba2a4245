#pragma once
// The periodic monitoring update: the records the engine accumulates for it
// between updates, and the due check that publishes it.
#include <chrono>
#include <cstdint>

#include "messages/order_message.hpp"

namespace qorv::engine {

struct Engine;

// One trade as the monitoring update reports it.
struct PriceUpdate {
    std::uint16_t stock_id = 0;
    double last_price = 0.0;  // ticks / price_scale
    std::uint32_t last_quantity = 0;
    Side side = Side::Buy;  // aggressor side (call-auction trades carry Buy)
    std::uint64_t timestamp = 0;
    std::uint64_t sequence = 0;
    bool operator==(const PriceUpdate&) const = default;
};

// Per-interval counters, taken and zeroed by every built update.
struct StatsDelta {
    std::uint32_t ll_trades = 0;
    std::uint32_t lm_trades = 0;
    std::uint32_t ml_trades = 0;
    std::uint32_t cancel_suc_b = 0;
    std::uint32_t cancel_suc_s = 0;
    std::uint32_t market_fail_b = 0;
    std::uint32_t market_fail_s = 0;
    std::uint32_t buy_init = 0;
    std::uint32_t sell_init = 0;
    bool operator==(const StatsDelta&) const = default;
};

// Publishes one update when the monitor interval has passed since the last
// one on the monotonic clock; otherwise changes nothing.
void publish_monitor_update(Engine& engine, std::uint64_t now_us);

// Makes the next publish_monitor_update due at once (by moving the last
// publication one interval back) and calls it with the passive time.
void force_monitor_update(Engine& engine);

// Whole milliseconds since the last publication (0 when it lies ahead).
std::uint64_t monitor_elapsed_ms(const Engine& engine) noexcept;

}  // namespace qorv::engine
