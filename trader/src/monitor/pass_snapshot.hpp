#pragma once
// The run loop's share of the snapshot: once per pass the clocks and the
// event rates, every 10000 ticks the belief shapes and heatmaps, and every
// 1000 orders the population statistics (wealth, prices, belief tables, the
// agent grid, the tracked agents).
//
// The statistics are plain functions over the model's columns, so each rule
// can be checked on a handful of numbers.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "model/base_model.hpp"
#include "monitor/monitor_snapshot.hpp"

namespace qorv::trader {

inline constexpr std::array<double, 7> kWealthQuantiles = {0.05, 0.10, 0.25, 0.50, 0.75, 0.90, 0.95};

struct WealthStats {
    double mean = 0.0;
    double gini = 0.0;
    std::array<double, 7> quantiles{};
};

// Index of quantile q in an ascending list of n values (n > 0).
std::size_t quantile_index(std::size_t n, double q) noexcept;

// Sorts `wealth` ascending and summarises it. No agents: mean -0.0 (the
// empty sum), Gini 0, quantiles 0.
WealthStats wealth_stats(std::vector<double>& wealth);

// Per-minute order rates over the simulated clock (ticks), which counts as
// at least 1.
EventRates event_rates(std::uint64_t buys, std::uint64_t sells, std::uint64_t cancels, std::uint64_t sim_time) noexcept;

// What the grid can show, one column per agent.
struct GridInputs {
    std::uint64_t sim_time = 0;
    std::span<const std::uint64_t> last_action_time;
    std::span<const std::uint16_t> shares_held;
    std::span<const double> wealth;
    double initial_wealth = 0.0;
};

// One intensity byte per agent for the grid mode "activity", "shares",
// "pnl" or (any other text) the wealth itself.
void fill_agent_grid(std::vector<std::uint8_t>& out, std::string_view mode, const GridInputs& in);

// [entries, mean visits, largest visits, sum of weights] over the entries
// of every table in `tables` (pointers) together.
template <class Tables>
BeliefStats belief_stats(const Tables& tables) {
    BeliefStats s;
    std::uint64_t visit_sum = 0;
    for (const auto* table : tables) {
        table->for_each([&](auto, const auto& e) {
            ++s.entries;
            visit_sum += e.visits;
            if (e.visits > s.max_visits) s.max_visits = e.visits;
            s.weight_sum += e.weight;
        });
    }
    if (s.entries != 0) s.mean_visits = static_cast<double>(visit_sum) / static_cast<double>(s.entries);
    return s;
}

// Population standard deviation of the eleven values.
double price_row_spread(const PriceRow& row) noexcept;

// The whole per-pass update, under one non-blocking attempt on the snapshot
// lock; a busy lock skips the pass (a skipped 1000-order block is not made
// up). Also writes the "Share consistency check" line every 100000 orders.
// Until monitor threads read the snapshot, the line is all the pass does.
void publish_pass_snapshot(BaseModel& model);

}  // namespace qorv::trader
