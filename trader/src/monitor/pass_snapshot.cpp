/*
 * Feeds the shared snapshot from the model once per pass, with the costlier parts on slower
 * cadences. Belief shapes and heatmaps follow simulated time, the population statistics follow the
 * order counter, and the event rates are refreshed on each write that gets through. The statistics
 * value all agents at one price, then derive the grid, the wealth distribution and the tracked
 * agents' records from that valuation. All of it runs inside the callback given to
 * try_write_snapshot, so the helpers work on the snapshot without locking.
 */
#include "monitor/pass_snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/log.hpp"

namespace qorv::trader {

namespace {

constexpr std::uint64_t kShapeEveryTicks = 10000;
constexpr std::uint64_t kHeatmapEveryTicks = 10000;
constexpr std::uint64_t kStatisticsEveryOrders = 1000;
// This check also sits inside the statistics pass, so it must stay a multiple of
// kStatisticsEveryOrders, or some of its turns would be missed there.
constexpr std::uint64_t kShareCheckEveryOrders = 100000;
constexpr std::size_t kShapesKept = 50;
constexpr std::size_t kHistoryKept = 60;
constexpr std::size_t kDimensions = 6;

// Saturating conversion to a byte, truncating toward zero; NaN gives 0.
std::uint8_t to_byte(double v) noexcept {
    // Written as a negation because every comparison with NaN is false. Both bounds come before
    // the cast, since converting a double outside the byte's range is undefined behaviour.
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<std::uint8_t>(v);
}

template <class T>
void push_capped(std::vector<T>& list, T value, std::size_t kept) {
    list.push_back(std::move(value));
    // Erasing the front shifts the remaining elements, which stays cheap at the 50 or 60 entries
    // kept here.
    if (list.size() > kept) list.erase(list.begin());
}

bool elapsed(std::uint64_t now, std::uint64_t since, std::uint64_t ticks) noexcept {
    // The difference is taken as signed, so a `since` later than `now` gives a negative number and
    // false; unsigned subtraction would wrap to a huge value and give true.
    return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(since) >= static_cast<std::int64_t>(ticks);
}

std::vector<BeliefHeatmap> heatmaps_of(const PerPriceBelief& cell) {
    std::vector<BeliefHeatmap> maps;
    maps.reserve(kDimensions);
    for (std::size_t d = 0; d < kDimensions; ++d) maps.push_back(build_belief_heatmap(cell, d));
    return maps;
}

std::uint64_t tvalue_entries(const BeliefStore& beliefs) {
    std::uint64_t n = 0;
    for (const auto& [type, table] : beliefs.tvalue) n += table.size();
    return n;
}

BeliefStats tvalue_stats(const BeliefStore& beliefs) {
    std::vector<const TvalueTable*> tables;
    // Only addresses are gathered, so no table is copied; they are used before the store can
    // change.
    for (const auto& [type, table] : beliefs.tvalue) tables.push_back(&table);
    return belief_stats(tables);
}

// Logs share totals from both sides, the agents' counts and the share table's owners, and leaves
// the comparison to the reader of the log. The per-agent figures are for the first tracked agent,
// or agent 0 when none is tracked.
void log_share_consistency(const BaseModel& model, const MonitorSnapshot& s) {
    std::uint64_t total_shares = 0;
    for (const std::uint16_t held : model.assets.shares_held) total_shares += held;
    const std::uint32_t agent = s.tracked_agent_ids.empty() ? 0 : s.tracked_agent_ids.front();
    std::uint64_t owned = 0;
    for (const std::uint16_t owner : model.shares.owner) owned += owner == static_cast<std::uint16_t>(agent) ? 1 : 0;
    const std::uint64_t held = agent < model.assets.shares_held.size() ? model.assets.shares_held[agent] : 0;
    QORV_INFO(kModelTarget,
              "Share consistency check total_share_amt={} share_table_entries={} agent={} share_table_owns={} "
              "share_amt={}",
              total_shares, model.shares.owner.size(), agent, owned, held);
}

void statistics_pass(const BaseModel& model, MonitorSnapshot& s) {
    // The one price used for all valuations in this pass; `vt` stands in when the ladder yields no
    // mid.
    const double mark = ladder_mid(model.ladder).value_or(model.vt);
    const std::size_t n = model.agent_count;
    const auto& cash = model.assets.cash;
    const auto& held = model.assets.shares_held;
    std::vector<double> wealth(n);
    double cash_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // An agent beyond the end of either array counts as holding nothing there, so the wealth
        // list still has one entry per agent.
        const double c = i < cash.size() ? cash[i] : 0.0;
        const double h = i < held.size() ? static_cast<double>(held[i]) : 0.0;
        wealth[i] = c + h * mark;
        cash_sum += c;
    }
    double wealth_sum = -0.0;
    for (const double w : wealth) wealth_sum += w;

    GridInputs grid{model.sim_time, model.last_action_time, held, wealth, model.initial_wealth};
    fill_agent_grid(s.agent_grid_data, s.agent_grid_mode, grid);

    // wealth_stats sorts its argument in place, so it gets a copy and `wealth` stays indexed by
    // agent, as the grid needs.
    std::vector<double> sorted = wealth;
    const WealthStats stats = wealth_stats(sorted);
    s.wealth_mean = stats.mean;
    s.wealth_gini = stats.gini;
    s.wealth_quantiles = stats.quantiles;

    s.mid_price = mark;
    s.vt = model.vt;
    push_capped(s.price_history, mark, kHistoryKept);
    push_capped(s.vt_history, model.vt, kHistoryKept);
    s.total_cash = cash_sum;
    s.total_stock_value = wealth_sum - cash_sum;

    s.belief_stats_miu_b = belief_stats(std::array{&model.beliefs.miu_b});
    s.belief_stats_miu_s = belief_stats(std::array{&model.beliefs.miu_s});
    s.belief_stats_tvalue = tvalue_stats(model.beliefs);
    // Measures how much the mean beliefs differ across the price slots of one row, not how they
    // changed since the last pass; a flat row gives 0.
    s.convergence_diff = {price_row_spread(s.miu_b_per_price.weighted_avg),
                          price_row_spread(s.miu_s_per_price.weighted_avg),
                          price_row_spread(s.tvalue_per_price.weighted_avg)};
    const std::array<std::uint64_t, 3> entries = {model.beliefs.miu_b.size(), model.beliefs.miu_s.size(),
                                                  tvalue_entries(model.beliefs)};
    // Growth since the previous statistics pass: 120 entries after 100 give 20. The old counts
    // must be read before they are replaced below; they start at zero, so the first pass reports
    // the full table sizes.
    for (std::size_t k = 0; k < 3; ++k) s.convergence_new_states[k] = entries[k] - s.previous_entry_counts[k];
    s.previous_entry_counts = entries;

    if (model.order_counter % kShareCheckEveryOrders == 0) log_share_consistency(model, s);

    if (!s.tracked_agent_ids.empty()) {
        s.tracked_agents.clear();
        for (const std::uint32_t id : s.tracked_agent_ids) {
            TrackedAgent a;
            a.id = id;
            a.currency = id < cash.size() ? cash[id] : 0.0;
            a.shares = id < held.size() ? held[id] : 0;
            a.total_value = static_cast<double>(a.shares) * mark + a.currency;
            // A percentage of the starting wealth: 10500 from 10000 gives 5.0. Without a positive
            // starting wealth it stays 0, which avoids a division by zero.
            a.pnl_pct = model.initial_wealth > 0.0
                            ? (a.total_value - model.initial_wealth) / model.initial_wealth * 100.0
                            : 0.0;
            a.last_bw = s.bw_current;
            a.last_sw = s.sw_current;
            a.last_action = "\xe2\x80\x94";
            a.last_price = mark;
            a.mini_miu_b = s.miu_b_per_price.weighted_avg;
            s.tracked_agents.push_back(std::move(a));
        }
        // One walk over the shares fills every tracked agent's holdings, so
        // the cost does not multiply with the number of agents tracked.
        std::unordered_map<std::uint32_t, std::size_t> tracked_at;
        // Maps an id to its place in the list. emplace keeps the first entry for a repeated id, so
        // holdings gather on that one.
        for (std::size_t i = 0; i < s.tracked_agents.size(); ++i) tracked_at.emplace(s.tracked_agents[i].id, i);
        const ShareTable& shares = model.shares;
        for (std::size_t k = 0; k < shares.owner.size(); ++k) {
            if (shares.active[k] == 0) continue;
            const auto it = tracked_at.find(shares.owner[k]);
            if (it == tracked_at.end()) continue;
            // A share's id is its index in the table, and the holding time is in simulation ticks.
            s.tracked_agents[it->second].holdings.push_back(
                Holding{static_cast<std::uint16_t>(k), k < shares.buy_price.size() ? shares.buy_price[k] : 0.0,
                        model.sim_time - shares.bought_at[k]});
        }
    }
}

}  // namespace

// Needs n of at least 1, because n - 1 would wrap at zero; wealth_stats returns early for an empty
// list. It rounds down without interpolating: n = 10 and q = 0.5 give 4.5, hence index 4.
std::size_t quantile_index(std::size_t n, double q) noexcept {
    const auto i = static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * q));
    return std::min(i, n - 1);
}

WealthStats wealth_stats(std::vector<double>& wealth) {
    WealthStats out;
    const std::size_t n = wealth.size();
    if (n == 0) {
        out.mean = -0.0;
        return out;
    }
    std::sort(wealth.begin(), wealth.end());
    double sum = -0.0;
    for (const double w : wealth) sum += w;
    out.mean = sum / static_cast<double>(n);
    if (sum != 0.0) {
        const double nd = static_cast<double>(n);
        // The ranks are weights symmetric around zero, so the sum relies on the ascending sort
        // above. For wealth 1 and 3 the ranks are -1 and 1, giving (-1 + 3) / (4 * 2) = 0.25. A
        // zero total is left out because it is the divisor.
        for (std::size_t i = 0; i < n; ++i) {
            const double rank = static_cast<double>(2 * (i + 1)) - nd - 1.0;
            out.gini += rank * wealth[i] / (sum * nd);
        }
    }
    for (std::size_t k = 0; k < kWealthQuantiles.size(); ++k) {
        out.quantiles[k] = wealth[quantile_index(n, kWealthQuantiles[k])];
    }
    return out;
}

EventRates event_rates(std::uint64_t buys, std::uint64_t sells, std::uint64_t cancels, std::uint64_t sim_time) noexcept {
    // At least one tick, so time zero does not divide by zero. The rates are averages over the
    // whole simulated time, per 60000 ticks: 30 buys in 120000 ticks give 15.
    const double t = static_cast<double>(std::max<std::uint64_t>(sim_time, 1));
    EventRates r;
    r.buy_per_sec = static_cast<double>(buys) / t * 60000.0;
    r.sell_per_sec = static_cast<double>(sells) / t * 60000.0;
    r.cancel_per_sec = static_cast<double>(cancels) / t * 60000.0;
    return r;
}

void fill_agent_grid(std::vector<std::uint8_t>& out, std::string_view mode, const GridInputs& in) {
    out.clear();
    if (mode == "activity") {
        for (const std::uint64_t last : in.last_action_time) {
            // Brightness falls linearly with the time since the last action: an age of 2500 gives
            // 127, and 5000 or more gives 0. The signed cast keeps a later `last` negative, which
            // to_byte then caps at 255.
            const double age = static_cast<double>(static_cast<std::int64_t>(in.sim_time - last));
            out.push_back(to_byte((1.0 - std::min(age, 5000.0) / 5000.0) * 255.0));
        }
    } else if (mode == "shares") {
        std::uint16_t top = 0;
        for (const std::uint16_t c : in.shares_held) top = std::max(top, c);
        // Scales to the largest holding, so with a top of 4 one share gives 63. The floor of 1.0
        // keeps the division valid when nobody holds any.
        const double m = top < 2 ? 1.0 : static_cast<double>(top);
        for (const std::uint16_t c : in.shares_held) out.push_back(to_byte(static_cast<double>(c) / m * 255.0));
    } else if (mode == "pnl") {
        const double base = in.initial_wealth;
        auto ratio = [&](double w) { return base > 0.0 ? (w - base) / base : 0.0; };
        // The largest gain or loss sets the scale and break-even lands on 128. With a largest
        // ratio of 0.1, a loss of 5 percent gives 64. The floor avoids dividing by zero and keeps
        // tiny differences from filling the whole range.
        double m = 0.001;
        for (const double w : in.wealth) m = std::max(m, std::abs(ratio(w)));
        for (const double w : in.wealth) out.push_back(to_byte(ratio(w) / m * 127.0 + 128.0));
    } else {
        // Any other mode shows plain wealth around 128, so positive wealth falls in the upper half
        // and negative wealth in the lower.
        double m = 1.0;
        for (const double w : in.wealth) m = std::max(m, std::abs(w));
        for (const double w : in.wealth) out.push_back(to_byte(w / m * 127.0 + 128.0));
    }
}

double price_row_spread(const PriceRow& row) noexcept {
    double sum = 0.0;
    for (const double v : row) sum += v;
    const double mean = sum / static_cast<double>(row.size());
    double squares = 0.0;
    for (const double v : row) squares += (v - mean) * (v - mean);
    // The population standard deviation: it divides by the number of slots, not by one less.
    return std::sqrt(squares / static_cast<double>(row.size()));
}

void publish_pass_snapshot(BaseModel& model) {
    // A relaxed load is enough, since the flag only decides whether the work is worth doing; the
    // snapshot's data is guarded by its mutex.
    if (model.snapshot && !model.snapshot->read_by_monitor.load(std::memory_order_relaxed)) {
        // Nobody reads the snapshot: of the pass only its log line is seen.
        if (model.order_counter % kShareCheckEveryOrders == 0) {
            // The log line reads the tracked ids, which the responder's thread may change, so it
            // still goes through the lock.
            try_write_snapshot(model.snapshot, [&](MonitorSnapshot& s) { log_share_consistency(model, s); });
        }
        return;
    }
    try_write_snapshot(model.snapshot, [&](MonitorSnapshot& s) {
        s.sim_time = model.sim_time;
        s.order_counter = model.order_counter;
        if (elapsed(s.sim_time, s.last_shape_snapshot_time, kShapeEveryTicks)) {
            push_capped(s.miu_b_shapes, ShapeSnapshot{s.sim_time, s.miu_b_per_price.weighted_avg}, kShapesKept);
            push_capped(s.miu_s_shapes, ShapeSnapshot{s.sim_time, s.miu_s_per_price.weighted_avg}, kShapesKept);
            push_capped(s.tvalue_shapes, ShapeSnapshot{s.sim_time, s.tvalue_per_price.weighted_avg}, kShapesKept);
            // Moved only when the shapes were stored, so a write skipped on a busy lock leaves
            // them due for the next pass.
            s.last_shape_snapshot_time = s.sim_time;
        }
        if (elapsed(s.sim_time, s.last_heatmap_rebuild, kHeatmapEveryTicks)) {
            s.heatmaps_miu_b = heatmaps_of(s.miu_b_per_price);
            s.heatmaps_miu_s = heatmaps_of(s.miu_s_per_price);
            s.heatmaps_tvalue = heatmaps_of(s.tvalue_per_price);
            s.last_heatmap_rebuild = s.sim_time;
        }
        // Tested by remainder, so unlike the timed parts above a skipped write is not made up
        // later; the statistics wait for another multiple of 1000. A counter of zero also
        // qualifies.
        if (model.order_counter % kStatisticsEveryOrders == 0) statistics_pass(model, s);
        const EventRates rates = event_rates(model.buy_orders, model.sell_orders,
                                             model.cancel_buy + model.cancel_sell, s.sim_time);
        s.event_rates.buy_per_sec = rates.buy_per_sec;
        s.event_rates.sell_per_sec = rates.sell_per_sec;
        s.event_rates.cancel_per_sec = rates.cancel_per_sec;
    });
}

}  // namespace qorv::trader
