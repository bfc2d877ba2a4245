#pragma once
// The one record of the trader population: a copy of the configuration, the
// random sources, the per-agent and per-share columns, the learned beliefs,
// the event scheduler, the market observations, the clocks and counters, the
// run-control settings and the link to the monitor snapshot.
//
// Per-agent and per-share data are parallel columns allocated once with
// their final length; the scheduler scans and the decision step index them
// directly. The model belongs to the thread that runs the simulation.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/asset_table.hpp"
#include "agents/share_table.hpp"
#include "agents/willingness.hpp"
#include "config/params.hpp"
#include "data_interface/market_data.hpp"
#include "data_interface/state_encoder.hpp"
#include "model/belief_store.hpp"
#include "monitor/monitor_snapshot.hpp"
#include "strategy/action_space.hpp"
#include "time_events/event_scheduler.hpp"
#include "utility/random.hpp"

namespace qorv::trader {

inline constexpr std::string_view kModelTarget = "qorv_trader::model::base_model";

// Ticks per simulated second.
inline constexpr std::uint64_t kTicksPerSecond = 240;

enum class SimState : std::uint8_t { Running = 0, Paused = 1, Stopped = 2 };
std::string_view to_text(SimState state) noexcept;  // "Running", "Paused", "Stopped"

// Storage the decision step reuses from one decision to the next, so a
// decision allocates nothing once the buffers have grown.
struct DecisionScratch {
    PriceLadder made_up;
    std::vector<float> ladder_prices;
    ActionSpace grid;
    std::vector<std::uint32_t> action_ids;
    std::vector<std::uint32_t> tvalue_ids;
    std::vector<float> weights;
    std::vector<float> values;
    std::vector<double> samples;
    std::vector<double> probabilities;
};

struct BaseModel {
    // Configuration and derived constants (never changed by a reset).
    TraderConfig config;
    std::uint64_t agent_count = 0;
    std::uint64_t share_count = 0;
    double initial_wealth = 0.0;
    double sat_slope_1 = 0.0;
    double sat_slope_2 = 0.0;
    double sat_slope_3 = 0.0;
    WillingnessParams willingness;  // the willingness keys with the three slopes
    std::vector<std::string> agent_types;
    std::vector<std::string> agent_type_of;
    double vt_initial = 0.0;
    double vt_k = 0.0;

    // Random sources, tables and scheduler.
    ChaCha12Rng rng;
    AssetTable assets;
    ShareTable shares;
    BeliefStore beliefs;
    EventScheduler scheduler;

    // Market observation.
    double vt = 0.0;
    PriceLadder ladder;
    MarketData market;
    SysState sys_state = kUnsetSysState;

    // Clocks and counters.
    std::uint64_t sim_time = 0;
    std::uint64_t order_counter = 0;
    std::uint64_t events_total = 0;
    std::uint64_t buy_orders = 0;
    std::uint64_t sell_orders = 0;
    std::uint64_t aggressive_sell = 0;
    std::uint64_t cancel_buy = 0;
    std::uint64_t cancel_sell = 0;
    std::uint64_t buy_will_fail = 0;
    std::uint64_t sell_will_fail = 0;
    std::vector<std::uint64_t> last_action_time;

    // Run control and monitor link.
    SimState run_state = SimState::Stopped;
    std::uint64_t slow_down_ms = 0;
    SharedSnapshot snapshot;
    CommandQueue commands;
    bool wad_auto_enabled = true;
    std::uint64_t wad_interval = 100000;
    std::uint64_t wad_start_after = 10000;
    std::uint64_t wad_last_orders = 0;
    std::uint64_t wad_init_time = 0;
    // The belief tables as they were at the reference: copies, so that
    // taking one copies flat slots rather than building a node per entry.
    BeliefTable wad_init_miu_b;
    BeliefTable wad_init_miu_s;
    std::unordered_map<std::string, TvalueTable> wad_init_tvalue;

    DecisionScratch scratch;
};

// Builds the population from the loaded configuration (the agent count in
// it already settled). Checks no value itself; start-up keeps the counts
// within the 16-bit columns.
BaseModel new_base_model(const TraderConfig& config);

// Rebuilds the population in place as at construction, keeping the
// configuration, the derived constants, the monitor handles and the WAD
// settings; the WAD bookkeeping restarts with the counters.
void full_reset(BaseModel& model);

// Writes the state's text into the snapshot when its lock is free.
void set_sim_state(const SharedSnapshot& snapshot, SimState state);

// Runs the scheduler to the next due moment: moves `sim_time`, restarts the
// per-tick order numbering, applies a due Vt change, and fills `out` with
// the due events (take them from the back).
void next_event_and_advance(BaseModel& model, std::vector<SchedulerEvent>& out);

// Re-encodes `sys_state` from the ladder, the market windows and `vt`.
void encode_system_state(BaseModel& model);

// Runs `write` on the snapshot when the model has one and its lock is free;
// the model never waits for a monitor thread.
template <class Write>
void try_write_snapshot(const SharedSnapshot& snapshot, Write&& write) {
    if (!snapshot) return;
    std::unique_lock lock(snapshot->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    write(snapshot->snapshot);
}

// Runs `write` on the snapshot when monitor threads read it and its lock is
// free. For what a decision records for the monitor alone (the willingness,
// the recent events, the belief samples): a run without a monitor skips that
// work, a few percent of every order.
template <class Write>
void try_write_monitored(const SharedSnapshot& snapshot, Write&& write) {
    if (!snapshot || !snapshot->read_by_monitor.load(std::memory_order_relaxed)) return;
    try_write_snapshot(snapshot, std::forward<Write>(write));
}

// Runs `write` on the snapshot when the model has one, waiting for its lock.
// For the one-off changes of a command or a test (the run's state, the mode,
// the WAD settings, a reset, a WAD result) that no later pass writes again:
// dropped because a monitor thread held the lock at that moment, the
// snapshot would show the old value for good (a paused run as "Running").
// Rare, and a monitor thread holds the lock for one frame's text at most, so
// the wait is short.
template <class Write>
void write_snapshot(const SharedSnapshot& snapshot, Write&& write) {
    if (!snapshot) return;
    std::lock_guard lock(snapshot->mutex);
    write(snapshot->snapshot);
}

}  // namespace qorv::trader
