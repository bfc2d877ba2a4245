#pragma once
// The periodic monitoring update: the records the engine accumulates for it
// between updates, and the due check that publishes it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// The price updates hold every trade of a monitor interval, megabytes at
// full speed, written anew each interval. With 4 KB pages about every
// hundredth trade would land on a page the TLB has lost, so their room is
// asked for in huge pages.
//
// Room for at least `capacity` price updates, keeping what the list holds.
void reserve_price_updates(std::vector<PriceUpdate>& updates, std::size_t capacity);
// Appends one price update, for the caller to fill in place, growing the
// list as above.
inline PriceUpdate& next_price_update(std::vector<PriceUpdate>& updates) {
    if (updates.size() == updates.capacity()) {
        reserve_price_updates(updates, updates.size() < 64 ? 64 : 2 * updates.size());
    }
    return updates.emplace_back();
}

// Publishes one update when the monitor interval has passed since the last
// one on the monotonic clock; otherwise changes nothing.
void publish_monitor_update(Engine& engine, std::uint64_t now_us);

// Makes the next publish_monitor_update due at once (by moving the last
// publication one interval back) and calls it with the passive time.
void force_monitor_update(Engine& engine);

// Whole milliseconds since the last publication (0 when it lies ahead).
std::uint64_t monitor_elapsed_ms(const Engine& engine) noexcept;

// How long until publish_monitor_update publishes: 0 when it would now.
std::chrono::nanoseconds monitor_update_due_in(const Engine& engine) noexcept;

}  // namespace qorv::engine
