#pragma once
// The population snapshot the model shares with the monitor threads, and the
// operations through which the model feeds it.
//
// The model never waits for this lock: every writer tries it once and skips
// its write when another thread holds it. The monitor threads lock it
// blocking. (A lock whose holder failed mid-write counts as busy; in this
// build a thread that throws while holding it ends the process, so the case
// does not arise.)
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "data_interface/state_encoder.hpp"

namespace qorv::trader {

inline constexpr std::size_t kPerPriceSlots = 11;
using PriceRow = std::array<double, kPerPriceSlots>;

struct ShapeSnapshot {
    std::uint64_t sim_time = 0;
    PriceRow weighted_avg{};
};

struct Holding {
    std::uint16_t share_id = 0;
    double buy_price = 0.0;
    std::uint64_t held_ticks = 0;
};

struct TrackedAgent {
    std::uint32_t id = 0;
    double currency = 0.0;
    std::uint16_t shares = 0;
    double total_value = 0.0;
    double pnl_pct = 0.0;
    double last_bw = 0.0;
    double last_sw = 0.0;
    std::string last_action;
    double last_price = 0.0;
    std::vector<Holding> holdings;
    PriceRow mini_miu_b{};
};

struct RecentEvent {
    std::uint64_t sim_time = 0;
    std::string event_type;  // "buy", "sell" or "cancel"
    std::uint32_t agent_id = 0;
    double price = 0.0;
    double will = 0.0;
    bool operator==(const RecentEvent&) const = default;
};

struct EventRates {
    double buy_per_sec = 0.0;
    double sell_per_sec = 0.0;
    double cancel_per_sec = 0.0;
    // Published but never filled: the model keeps no trade count.
    double trade_per_sec = 0.0;
};

struct BeliefStats {
    std::uint64_t entries = 0;
    double mean_visits = 0.0;
    std::uint32_t max_visits = 0;
    std::uint64_t weight_sum = 0;
};

struct BeliefHeatmapRow {
    std::int32_t code = 0;
    PriceRow values{};
};
using BeliefHeatmap = std::vector<BeliefHeatmapRow>;

// Per-price belief values as the decision step last saw them, with running
// means and, per state dimension, one slowly decaying heat row per code.
struct PerPriceBelief {
    PriceRow instant_values{};
    std::uint32_t instant_agent_id = 0;
    SysState instant_sysstate = kUnsetSysState;
    std::array<std::uint64_t, kPerPriceSlots> visit_count{};
    PriceRow running_sum{};
    PriceRow weighted_avg{};
    // Ordered by code, so a heatmap is a plain walk.
    std::array<std::map<std::int32_t, PriceRow>, 6> heat_rows;
};

struct WadResult {
    double miu_b_wad = 0.0;
    double miu_s_wad = 0.0;
    double tvalue_wad = 0.0;
    bool miu_b_passed = false;
    bool miu_s_passed = false;
    bool tvalue_passed = false;
    std::uint64_t miu_b_entries = 0;
    std::uint64_t miu_s_entries = 0;
    std::uint64_t tvalue_entries = 0;
    std::uint64_t test_time = 0;
};

struct PracticeValidation {
    double miu_b_mad = 0.0;
    std::uint64_t miu_b_tested = 0;
    std::uint64_t miu_b_within = 0;
    double miu_s_mad = 0.0;
    std::uint64_t miu_s_tested = 0;
    std::uint64_t miu_s_within = 0;
    double tvalue_mad = 0.0;
    std::uint64_t tvalue_tested = 0;
    std::uint64_t tvalue_within = 0;
    std::uint64_t test_time = 0;
};

struct MonitorSnapshot {
    std::uint64_t sim_time = 0;
    std::uint64_t order_counter = 0;
    std::uint64_t agent_num = 0;
    std::string mode = "learn";
    std::string sim_state = "Running";
    double bw_current = 0.5;
    double sw_current = 0.5;
    double mispricing = 0.0;
    double mid_price = 5000.0;
    double vt = 5000.0;
    std::vector<double> price_history;
    std::vector<double> vt_history;
    std::vector<ShapeSnapshot> miu_b_shapes;
    std::vector<ShapeSnapshot> miu_s_shapes;
    std::vector<ShapeSnapshot> tvalue_shapes;
    std::uint64_t last_shape_snapshot_time = 0;
    double wealth_mean = 10000.0;
    double wealth_gini = 0.0;
    std::array<double, 7> wealth_quantiles{10000.0, 10000.0, 10000.0, 10000.0, 10000.0, 10000.0, 10000.0};
    double total_cash = 0.0;
    double total_stock_value = 0.0;
    std::string agent_grid_mode = "pnl";
    std::vector<std::uint8_t> agent_grid_data;
    std::vector<std::uint32_t> tracked_agent_ids;
    std::vector<TrackedAgent> tracked_agents;
    std::deque<RecentEvent> recent_events;
    std::deque<std::pair<double, double>> phase_trail;
    EventRates event_rates;
    BeliefStats belief_stats_miu_b;
    BeliefStats belief_stats_miu_s;
    BeliefStats belief_stats_tvalue;
    std::array<double, 3> convergence_diff{};
    std::array<std::uint64_t, 3> convergence_new_states{};
    std::vector<BeliefHeatmap> heatmaps_miu_b;  // empty until the first rebuild, then one per dimension
    std::vector<BeliefHeatmap> heatmaps_miu_s;  // empty until the first rebuild, then one per dimension
    std::vector<BeliefHeatmap> heatmaps_tvalue;  // empty until the first rebuild, then one per dimension
    bool wad_auto_enabled = true;
    std::uint64_t wad_interval = 100000;
    std::deque<WadResult> wad_history;
    std::optional<PracticeValidation> practice_validation;
    PerPriceBelief miu_b_per_price;
    PerPriceBelief miu_s_per_price;
    PerPriceBelief tvalue_per_price;
    // Not published: bookkeeping of the heatmap rebuilds.
    std::uint64_t last_heatmap_rebuild = 0;
    std::array<std::uint64_t, 3> previous_entry_counts{};
};

// A snapshot as the publisher shows it before the model's first pass: the
// per-price cells hold their neutral beliefs (1.0, 1.0, 100.0) and the grid
// one zero byte per agent.
MonitorSnapshot monitor_snapshot_new(std::uint64_t agent_count);

// A per-price cell holding `initial` in every weighted and instant slot, no
// counts and an all-zero instant state.
PerPriceBelief belief_cell_new(double initial);

inline constexpr std::size_t kRecentEventsKept = 50;
inline constexpr std::size_t kPhaseTrailKept = 500;
// Every WAD test adds a result, and a peer can ask for tests as fast as it
// likes; each result kept is published five times a second.
inline constexpr std::size_t kWadHistoryKept = 1000;

void push_recent_event(MonitorSnapshot& snapshot, RecentEvent event);
void push_phase_point(MonitorSnapshot& snapshot, std::pair<double, double> point);
void push_wad_result(MonitorSnapshot& snapshot, const WadResult& result);

// Copies the first min(len, 11) values as the instant sample; with
// `accumulate` also folds them into the running means and the heat rows of
// each state dimension.
void record_belief_sample(PerPriceBelief& record, std::span<const double> values, std::uint32_t agent,
                          const SysState& state, bool accumulate);

// The rows of one dimension without the missing-code row, by ascending code;
// empty for a dimension of 6 or more.
BeliefHeatmap build_belief_heatmap(const PerPriceBelief& record, std::size_t dimension);

struct SharedSnapshotCell {
    std::mutex mutex;
    MonitorSnapshot snapshot;
    // Set once the monitor threads that publish and answer from the
    // snapshot have started (start_monitor_threads). Until then nobody can
    // read the population statistics, and the run loop does not build them.
    std::atomic<bool> read_by_monitor{false};
};
using SharedSnapshot = std::shared_ptr<SharedSnapshotCell>;

SharedSnapshot make_shared_snapshot(std::uint64_t agent_count);

// ---- commands queued by the monitor's responder --------------------------------

struct SetSpeed {
    std::uint64_t value = 0;
};
struct SetMode {
    std::string mode;
};
struct Pause {};
struct Resume {};
struct Reset {};
struct Stop {};
struct RunWadTest {};
struct SetWadConfig {
    std::optional<bool> auto_enabled;
    std::optional<std::uint64_t> interval;
    std::optional<std::uint64_t> start_after;
};
using QueuedCommand = std::variant<SetSpeed, SetMode, Pause, Resume, Reset, Stop, RunWadTest, SetWadConfig>;

// Commands from outside wait here until the run loop's next pass; the bound
// keeps a peer that outruns a slow (or paused) loop from growing memory.
inline constexpr std::size_t kCommandQueueCapacity = 10000;

struct CommandQueueCell {
    std::mutex mutex;
    std::vector<QueuedCommand> commands;
    // False where no run loop drains the queue (the run without an engine):
    // the responder then refuses model commands instead of keeping them.
    bool accepting = true;
    // Set as a command is queued and cleared as the run loop takes them,
    // both under the mutex: the loop looks here first and locks only when
    // one waits (a lock and an unlock every pass was a measurable part of
    // the one-process run).
    std::atomic<bool> waiting{false};

    // Queues a command for the run loop; the caller holds `mutex`.
    void add_locked(QueuedCommand command) {
        commands.push_back(std::move(command));
        waiting.store(true, std::memory_order_release);
    }
};
using CommandQueue = std::shared_ptr<CommandQueueCell>;

CommandQueue make_command_queue();

}  // namespace qorv::trader
