/*
 * Builds the starting snapshot and folds the model's events, results and belief samples into it.
 * None of the feeding functions takes a lock, so a caller working on a shared snapshot must
 * already hold its cell's mutex. Samples go into running means and heat rows, which
 * build_belief_heatmap later copies out as lists.
 */
#include "monitor/monitor_snapshot.hpp"

#include <algorithm>

namespace qorv::trader {

MonitorSnapshot monitor_snapshot_new(std::uint64_t agent_count) {
    MonitorSnapshot s;
    s.agent_num = agent_count;
    s.agent_grid_data.assign(agent_count, 0);
    s.miu_b_per_price = belief_cell_new(1.0);
    s.miu_s_per_price = belief_cell_new(1.0);
    s.tvalue_per_price = belief_cell_new(100.0);
    return s;
}

PerPriceBelief belief_cell_new(double initial) {
    PerPriceBelief cell;
    cell.weighted_avg.fill(initial);
    cell.instant_values.fill(initial);
    cell.instant_sysstate.fill(0);
    return cell;
}

void push_recent_event(MonitorSnapshot& snapshot, RecentEvent event) {
    // One push adds one entry, so a single pop restores the bound: the 51st event drops the
    // oldest.
    snapshot.recent_events.push_back(std::move(event));
    if (snapshot.recent_events.size() > kRecentEventsKept) snapshot.recent_events.pop_front();
}

void push_phase_point(MonitorSnapshot& snapshot, std::pair<double, double> point) {
    snapshot.phase_trail.push_back(point);
    if (snapshot.phase_trail.size() > kPhaseTrailKept) snapshot.phase_trail.pop_front();
}

void record_belief_sample(PerPriceBelief& record, std::span<const double> values, std::uint32_t agent,
                          const SysState& state, bool accumulate) {
    // With fewer than 11 values the remaining slots keep what they held before.
    const std::size_t n = std::min(values.size(), kPerPriceSlots);
    std::copy_n(values.begin(), n, record.instant_values.begin());
    record.instant_agent_id = agent;
    record.instant_sysstate = state;
    if (!accumulate) return;
    for (std::size_t i = 0; i < n; ++i) {
        record.visit_count[i] += 1;
        record.running_sum[i] += values[i];
        // The initial fill never enters the mean, because the sum and count start at zero: a cell
        // filled with 100.0 shows 80.0 after a first sample of 80.0.
        record.weighted_avg[i] = record.running_sum[i] / static_cast<double>(record.visit_count[i]);
    }
    for (std::size_t d = 0; d < state.size(); ++d) {
        PriceRow& row = record.heat_rows[d].try_emplace(state[d]).first->second;
        for (std::size_t i = 0; i < n; ++i) {
            // A new row starts as zeros, and 0.0 marks a slot without a value, so the first value
            // is taken whole. After that 1.0 followed by 2.0 gives 1.002.
            row[i] = row[i] == 0.0 ? values[i] : 0.998 * row[i] + 0.002 * values[i];
        }
    }
}

void push_wad_result(MonitorSnapshot& snapshot, const WadResult& result) {
    snapshot.wad_history.push_back(result);
    if (snapshot.wad_history.size() > kWadHistoryKept) snapshot.wad_history.pop_front();
}

BeliefHeatmap build_belief_heatmap(const PerPriceBelief& record, std::size_t dimension) {
    BeliefHeatmap out;
    if (dimension >= record.heat_rows.size()) return out;
    for (const auto& [code, row] : record.heat_rows[dimension]) {
        if (code != kMissingCode) out.push_back(BeliefHeatmapRow{code, row});
    }
    return out;
}

SharedSnapshot make_shared_snapshot(std::uint64_t agent_count) {
    auto cell = std::make_shared<SharedSnapshotCell>();
    cell->snapshot = monitor_snapshot_new(agent_count);
    return cell;
}

CommandQueue make_command_queue() { return std::make_shared<CommandQueueCell>(); }

}  // namespace qorv::trader
