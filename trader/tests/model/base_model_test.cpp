/*
 * Checks what new_base_model builds from a TraderConfig, how belief updates, the shared run state
 * and single time steps behave, and what full_reset puts back. The tests build their own models,
 * with model_config giving the agent count and the shares per agent, and read the model's fields
 * directly. Random draws start from a fixed seed, which lets a test replay the model's stream or
 * expect the same schedule twice.
 */
#include "model/base_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../support/model_config.hpp"

namespace qorv::trader {
namespace {

using test::model_config;

TEST(NewBaseModel, three_agents_with_two_shares_each) {
    const BaseModel m = new_base_model(model_config(3, 2));
    EXPECT_EQ(m.agent_count, 3U);
    EXPECT_EQ(m.share_count, 6U);
    // Shares are dealt round the agents in turn, not in blocks: share k goes to agent k mod 3, so
    // share 4 belongs to agent 1.
    EXPECT_EQ(m.shares.owner, (std::vector<std::uint16_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(m.shares.share_id, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(m.shares.buy_price, std::vector<float>(6, 5000.0F));
    EXPECT_EQ(m.shares.bought_at, std::vector<std::uint32_t>(6, 0));
    EXPECT_EQ(m.assets.shares_held, std::vector<std::uint16_t>(3, 2));
    EXPECT_EQ(m.assets.cash, std::vector<double>(3, 10000.0));
    ASSERT_EQ(m.scheduler.share_count(), 6U);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(m.scheduler.owner(k), k % 3);
    // One agent's wealth: two shares at 5000 plus 10000 in cash.
    EXPECT_DOUBLE_EQ(m.initial_wealth, 20000.0);
    EXPECT_DOUBLE_EQ(m.sat_slope_1, 500.0);
    EXPECT_DOUBLE_EQ(m.sat_slope_2, 250.0);
    EXPECT_DOUBLE_EQ(m.sat_slope_3, -480.0);
    EXPECT_EQ(m.sys_state, kUnsetSysState);
    EXPECT_EQ(m.run_state, SimState::Stopped);
    EXPECT_EQ(m.vt, 5000.0);
    EXPECT_EQ(m.beliefs.order_seq, 1U);
    EXPECT_EQ(m.market.recent_trade_max_len(), 300U);
    EXPECT_EQ(m.market.recent_trade_max_tolerate_len(), 500U);
}

TEST(NewBaseModel, agent_types_follow_the_type_list) {
    TraderConfig c = model_config(4);
    const BaseModel defaults = new_base_model(c);
    EXPECT_EQ(defaults.agent_types, std::vector<std::string>{"M"});
    EXPECT_EQ(defaults.agent_type_of, std::vector<std::string>(4, "M"));
    EXPECT_EQ(defaults.beliefs.tvalue.size(), 1U);
    EXPECT_TRUE(defaults.beliefs.tvalue.contains("M"));

    // With an empty list the agents still get type "M", but there is no tvalue table under that
    // name, so a lookup by agent type has to allow for a missing table.
    c.agent_params.agent_type_list.clear();
    const BaseModel empty = new_base_model(c);
    EXPECT_TRUE(empty.agent_types.empty());
    EXPECT_EQ(empty.agent_type_of, std::vector<std::string>(4, "M"));
    EXPECT_TRUE(empty.beliefs.tvalue.empty());

    c.agent_params.agent_type_list = {{"N", "x"}};
    EXPECT_EQ(new_base_model(c).agent_type_of, std::vector<std::string>(4, "N"));
}

TEST(NewBaseModel, practice_only_for_the_exact_word) {
    struct Row {
        const char* mode;
        bool practice;
    };
    for (const Row r : {Row{"practice", true}, Row{"Practice", false}, Row{"practice ", false}, Row{"learn", false}}) {
        TraderConfig c = model_config(1);
        c.belief.write_belief_mode = r.mode;
        EXPECT_EQ(new_base_model(c).beliefs.practice, r.practice) << r.mode;
    }
}

TEST(NewBaseModel, no_agents_gives_empty_tables) {
    const BaseModel m = new_base_model(model_config(0));
    EXPECT_EQ(m.share_count, 0U);
    EXPECT_TRUE(m.shares.owner.empty());
    EXPECT_TRUE(m.assets.cash.empty());
    EXPECT_EQ(m.scheduler.share_count(), 0U);
}

TEST(UpdateMiuB, default_counts_as_one_observation) {
    BaseModel m = new_base_model(model_config(1));
    // The unseen pair starts from a prior value of 1 that weighs as one observation, so an outcome
    // of 0 gives (1 + 0) / 2 = 0.5, and a second one gives (1 + 0 + 0) / 3, a third.
    update_miu_b(m.beliefs, 1, 2, 0);
    BeliefEntry e = m.beliefs.miu_b.at(belief_key(1, 2));
    EXPECT_EQ(e, (BeliefEntry{0.5F, 0, 2, 2}));
    update_miu_b(m.beliefs, 1, 2, 0);
    e = m.beliefs.miu_b.at(belief_key(1, 2));
    EXPECT_FLOAT_EQ(e.value, 0.5F * 2.0F / 3.0F);
    update_miu_s(m.beliefs, 3, 4, 1);
    EXPECT_EQ(m.beliefs.miu_s.at(belief_key(3, 4)), (BeliefEntry{1.0F, 1, 2, 2}));
}

// The run's state is written once per command and never again by a pass:
// a monitor thread holding the lock delays it, and cannot drop it.
TEST(SetSimState, writes_when_free_waits_while_busy_and_skips_when_absent) {
    set_sim_state(nullptr, SimState::Paused);  // no snapshot: nothing to do
    const SharedSnapshot snap = make_shared_snapshot(2);
    set_sim_state(snap, SimState::Paused);
    EXPECT_EQ(snap->snapshot.sim_state, "Paused");
    // Declared outside the block so that it can be joined after the lock is released; a join
    // inside would wait for a thread that is itself waiting for the mutex.
    std::thread writer;
    {
        std::lock_guard held(snap->mutex);
        writer = std::thread([&] { set_sim_state(snap, SimState::Stopped); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(snap->snapshot.sim_state, "Paused");  // not under the holder's lock
    }
    writer.join();
    EXPECT_EQ(snap->snapshot.sim_state, "Stopped");
}

TEST(NextEventAndAdvance, zero_advance_still_restarts_the_order_numbering) {
    BaseModel m = new_base_model(model_config(1));
    // Agent 0's buy is due in zero ticks, so the step to it leaves sim_time at 0; the sequence
    // must still go from 9 back to 1.
    m.scheduler.set_next_buy_in(0, 0);
    m.beliefs.order_seq = 9;
    std::vector<SchedulerEvent> out;
    next_event_and_advance(m, out);
    EXPECT_EQ(m.sim_time, 0U);
    EXPECT_EQ(m.beliefs.order_seq, 1U);
}

TEST(NextEventAndAdvance, vt_walk_never_goes_below_its_floor) {
    // With no agents there are no orders to time, so each call makes one step of the vt walk.
    TraderConfig c = model_config(0);
    c.data_interface.init_Vt = 200.0;
    c.data_interface.Vt_k = 3.0;
    BaseModel m = new_base_model(c);
    std::vector<SchedulerEvent> out;
    ChaCha12Rng coins(kFixedSeed);  // the model's stream, replayed
    double vt = 200.0;
    for (int i = 0; i < 40; ++i) {
        next_event_and_advance(m, out);
        // The top bit of one 32-bit draw picks the direction, so the replay stays in step only
        // while the model takes exactly one draw per move. The walk starts at the floor: a first
        // move down stays at 200, while up and then down gives 203 and 200.
        vt = (coins.next_u32() >> 31) != 0 ? vt + 3.0 : std::max(200.0, vt - 3.0);
        ASSERT_EQ(m.vt, vt) << i;
    }
}

std::vector<std::int32_t> buy_timers(const EventScheduler& s) {
    std::vector<std::int32_t> out;
    for (std::size_t j = 0; j < s.agent_count(); ++j) out.push_back(s.next_buy_in(j));
    return out;
}

TEST(FullReset, restores_the_start_and_keeps_settings) {
    BaseModel m = new_base_model(model_config(5));
    m.snapshot = make_shared_snapshot(5);
    const std::vector<std::int32_t> first_buys = buy_timers(m.scheduler);
    const std::int32_t first_vt_interval = m.scheduler.vt_countdown();
    std::vector<SchedulerEvent> out;
    for (int i = 0; i < 30; ++i) next_event_and_advance(m, out);
    m.order_counter = 50000;
    m.buy_orders = 7;
    m.shares.owner[0] = 3;
    m.vt = 1.0;
    m.wad_interval = 7;
    m.wad_start_after = 8;
    m.wad_auto_enabled = false;
    m.wad_last_orders = 40000;
    m.run_state = SimState::Running;
    m.snapshot->snapshot.sim_state = "Running";

    full_reset(m);
    EXPECT_EQ(m.sim_time, 0U);
    EXPECT_EQ(m.order_counter, 0U);
    EXPECT_EQ(m.buy_orders, 0U);
    EXPECT_EQ(m.vt, 5000.0);
    EXPECT_EQ(m.shares.owner[0], 0U);
    EXPECT_EQ(m.run_state, SimState::Stopped);
    EXPECT_EQ(m.snapshot->snapshot.sim_state, "Stopped");
    EXPECT_EQ(m.wad_interval, 7U);
    EXPECT_EQ(m.wad_start_after, 8U);
    EXPECT_FALSE(m.wad_auto_enabled);
    // The schedule's marks restart with the order counter.
    EXPECT_EQ(m.wad_last_orders, 0U);
    // Equal countdowns after 30 steps mean that the reset starts the schedule over and does not
    // carry on from where the timers stood.
    EXPECT_EQ(buy_timers(m.scheduler), first_buys);
    EXPECT_EQ(m.scheduler.vt_countdown(), first_vt_interval);
}

}  // namespace
}  // namespace qorv::trader
