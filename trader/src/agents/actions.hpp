#pragma once
// What one scheduler event does to the model: a buy consideration, a sell
// consideration, a forced sell of a share held past its limit, or the
// withdrawal of an order whose resting time ran out. Each event yields at
// most one order; the step never blocks, never logs and never fails.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "model/base_model.hpp"
#include "time_events/event_scheduler.hpp"
#include "utility/random.hpp"

namespace qorv::trader {

enum class Side : std::uint8_t { Buy, Sell };
std::string_view to_text(Side side) noexcept;  // "b", "s"

// The order the step returns, as the engine's order message carries it.
// `order_type_code` 0 submits a new order, 1 withdraws the order `order_id`.
struct AgentOrder {
    std::uint64_t order_id = 0;
    std::uint64_t trader_id = 0;
    std::uint16_t stock_id = 0;
    Side side = Side::Buy;
    std::uint32_t quantity = 1;
    double price = 0.0;
    MarketLimit market_limit = MarketLimit::Limit;
    std::uint64_t timestamp = 0;
    std::uint64_t order_type_code = 0;
    bool operator==(const AgentOrder&) const = default;
};

// Order identifier: bits 48..62 the agent, 24..47 the tick, 8..23 the share
// (0 for buys), 0..7 the per-tick order number. Settlement reads the share of
// a sell and the tick of a buy back from it, and a cancel its trader.
std::uint64_t make_order_id(std::uint32_t agent, std::uint64_t sim_time, std::uint32_t share,
                            std::uint32_t sequence) noexcept;
constexpr std::uint32_t order_id_agent(std::uint64_t id) noexcept {
    return static_cast<std::uint32_t>((id >> 48) & 0x7FFF);
}
constexpr std::uint32_t order_id_share(std::uint64_t id) noexcept {
    return static_cast<std::uint32_t>((id >> 8) & 0xFFFF);
}
constexpr std::uint64_t order_id_tick(std::uint64_t id) noexcept { return (id >> 24) & 0xFFFFFF; }

// One event, drawing from the run's decision generator.
std::optional<AgentOrder> agent_step(BaseModel& model, const SchedulerEvent& event, DecisionRng& rng);

// The willingness-shaped softmax over candidates: weights (fill beliefs),
// values, willingness, and the draw `r` in [0, 1). Returns the chosen index;
// `probabilities` is scratch and ends holding the distribution used.
std::size_t choose_candidate(std::span<const float> weights, std::span<const float> values, double willingness,
                             double r, std::vector<double>& probabilities);

}  // namespace qorv::trader
