/*
 * Checks how monitor commands change the model and the snapshot shown to the monitor. Commands go
 * straight to apply_command with a loop phase, or through the queue, which apply_queued_commands
 * and slow_down empty. The two locks are treated differently: a busy queue is left for a later
 * pass, while a held snapshot is waited for, so that a change isn't lost.
 */
#include "monitor/apply_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "../support/model_config.hpp"

namespace qorv::trader {
namespace {

// Each test starts with a running model, a new snapshot and an empty queue. SetUp can be called
// again within a test to replace these, but it doesn't rebuild the model.
struct ApplyFixture : ::testing::Test {
    BaseModel model = new_base_model(test::model_config(3));
    void SetUp() override {
        model.snapshot = make_shared_snapshot(model.agent_count);
        model.commands = make_command_queue();
        model.run_state = SimState::Running;
    }
    // Takes no lock, so a test that applies a command on another thread must join that thread
    // before reading.
    MonitorSnapshot& snap() { return model.snapshot->snapshot; }
    // As the monitor's responder queues them.
    void queue(std::vector<QueuedCommand> commands) {
        // add_locked relies on the caller holding the queue's mutex.
        std::lock_guard lock(model.commands->mutex);
        for (QueuedCommand& command : commands) model.commands->add_locked(std::move(command));
    }
};

// The phase decides which commands act: Pause and Stop do so while running, Resume while idle. In
// the other pairings shown, the state and the snapshot stay as they were.
TEST_F(ApplyFixture, pause_and_stop_act_on_a_running_loop_resume_on_an_idle_one) {
    struct Case {
        SimState before;
        QueuedCommand command;
        LoopPhase table;
        SimState after;
        const char* sim_state;  // nullptr: the snapshot keeps "Running"
    };
    const Case cases[] = {
        {SimState::Running, Pause{}, LoopPhase::Running, SimState::Paused, "Paused"},
        {SimState::Running, Stop{}, LoopPhase::Running, SimState::Stopped, "Stopped"},
        {SimState::Running, Resume{}, LoopPhase::Running, SimState::Running, nullptr},
        {SimState::Paused, Resume{}, LoopPhase::Idle, SimState::Running, "Running"},
        {SimState::Paused, Pause{}, LoopPhase::Idle, SimState::Paused, nullptr},
        {SimState::Stopped, Stop{}, LoopPhase::Idle, SimState::Stopped, nullptr},
    };
    for (const Case& c : cases) {
        // The text is set to "Running" even for a paused or stopped model, so an ignored Pause or
        // Stop that still wrote its state would be noticed.
        snap().sim_state = "Running";
        model.run_state = c.before;
        apply_command(model, c.command, c.table);
        EXPECT_EQ(model.run_state, c.after) << "case " << (&c - cases);
        EXPECT_EQ(snap().sim_state, c.sim_state ? c.sim_state : "Running") << "case " << (&c - cases);
    }
}

// The publisher holds the snapshot's lock while it writes a frame; a
// command's change that met the lock then and was dropped would stay out of
// the snapshot for good, as no pass writes it again (a paused run shown as
// "Running" while it idles). The command waits for the lock instead.
TEST_F(ApplyFixture, a_commands_change_lands_while_a_monitor_thread_holds_the_snapshot) {
    struct Case {
        const char* name;
        QueuedCommand command;
        SimState before;
        LoopPhase table;
        std::function<bool(const MonitorSnapshot&)> landed;
    };
    const Case cases[] = {
        {"pause", Pause{}, SimState::Running, LoopPhase::Running,
         [](const MonitorSnapshot& s) { return s.sim_state == "Paused"; }},
        {"resume", Resume{}, SimState::Paused, LoopPhase::Idle,
         [](const MonitorSnapshot& s) { return s.sim_state == "Running"; }},
        {"stop", Stop{}, SimState::Running, LoopPhase::Running,
         [](const MonitorSnapshot& s) { return s.sim_state == "Stopped"; }},
        {"reset", Reset{}, SimState::Running, LoopPhase::Running,
         [](const MonitorSnapshot& s) { return s.sim_state == "Stopped"; }},
        {"mode", SetMode{"practice"}, SimState::Running, LoopPhase::Running,
         [](const MonitorSnapshot& s) { return s.mode == "practice"; }},
        {"wad config", SetWadConfig{false, 5, 7}, SimState::Running, LoopPhase::Running,
         [](const MonitorSnapshot& s) { return !s.wad_auto_enabled && s.wad_interval == 5; }},
    };
    for (const Case& c : cases) {
        SetUp();
        // A resume can only be seen to land if the text starts as "Paused".
        snap().sim_state = c.before == SimState::Paused ? "Paused" : "Running";
        model.run_state = c.before;
        // Declared outside the block so that the join comes after the lock is released. Joining
        // inside it would deadlock, as the command waits for that same lock.
        std::thread applying;
        {
            // The lock is taken before the thread starts, so the command can't slip in ahead of
            // it.
            std::lock_guard held(model.snapshot->mutex);
            applying = std::thread([&] { apply_command(model, c.command, c.table); });
            // Long enough for the command to meet the held lock; the check
            // below holds whenever it comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        applying.join();
        EXPECT_TRUE(c.landed(snap())) << c.name;
    }
}

TEST_F(ApplyFixture, commands_are_taken_all_at_once_in_order) {
    // Two speeds in one batch show the order: 1500 is applied first and 0 last, so 0 must remain.
    queue({SetSpeed{1500}, SetMode{"practice"}, SetWadConfig{false, 5, 7}, SetSpeed{0}});
    apply_queued_commands(model, LoopPhase::Running);
    EXPECT_TRUE(model.commands->commands.empty());
    EXPECT_EQ(model.slow_down_ms, 0U);
    EXPECT_TRUE(model.beliefs.practice);
    EXPECT_EQ(snap().mode, "practice");
    EXPECT_FALSE(model.wad_auto_enabled);
    EXPECT_EQ(model.wad_interval, 5U);
    EXPECT_EQ(model.wad_start_after, 7U);
    EXPECT_FALSE(snap().wad_auto_enabled);
    EXPECT_EQ(snap().wad_interval, 5U);
}

TEST_F(ApplyFixture, a_busy_queue_keeps_its_commands_for_a_later_pass) {
    queue({Pause{}});
    {
        // This thread holds the mutex itself, so a pass that waited for it would never return. The
        // pass has to give up and leave the queue as it is.
        std::lock_guard held(model.commands->mutex);
        apply_queued_commands(model, LoopPhase::Running);
    }
    EXPECT_EQ(model.run_state, SimState::Running);
    EXPECT_EQ(model.commands->commands.size(), 1U);
    // Still waiting: the next pass takes it.
    apply_queued_commands(model, LoopPhase::Running);
    EXPECT_EQ(model.run_state, SimState::Paused);
    EXPECT_TRUE(model.commands->commands.empty());
    // The waiting flag must fall together with the emptied queue.
    EXPECT_FALSE(model.commands->waiting);
}

TEST_F(ApplyFixture, practice_mode_only_for_the_exact_text_and_the_reference_only_on_the_switch_on) {
    model.sim_time = 11;
    apply_command(model, SetMode{"Practice"}, LoopPhase::Running);
    EXPECT_FALSE(model.beliefs.practice);
    // The snapshot repeats the text as it was sent, even when it doesn't switch practice on.
    EXPECT_EQ(snap().mode, "Practice");
    EXPECT_EQ(model.wad_init_time, 0U);
    apply_command(model, SetMode{"practice"}, LoopPhase::Running);
    EXPECT_TRUE(model.beliefs.practice);
    EXPECT_EQ(model.wad_init_time, 11U);
    // Practice is already on, so the repeated command must leave the reference at 11. Taking it
    // again at 12 would lose the starting point that later comparisons rest on.
    model.sim_time = 12;
    apply_command(model, SetMode{"practice"}, LoopPhase::Idle);
    EXPECT_EQ(model.wad_init_time, 11U);
}

TEST_F(ApplyFixture, idle_wad_config_sets_the_model_only_and_start_after_never_reaches_the_snapshot) {
    // An empty optional leaves its setting alone; here only the first two are given.
    apply_command(model, SetWadConfig{false, 9, std::nullopt}, LoopPhase::Idle);
    EXPECT_FALSE(model.wad_auto_enabled);
    EXPECT_TRUE(snap().wad_auto_enabled);
    EXPECT_EQ(snap().wad_interval, 100000U);
    apply_command(model, SetWadConfig{std::nullopt, std::nullopt, 3}, LoopPhase::Running);
    EXPECT_EQ(model.wad_start_after, 3U);
    // The model's interval is 9 by now, yet the snapshot keeps 100000: a running command copies
    // just the settings it carries, not the whole configuration.
    EXPECT_EQ(snap().wad_interval, 100000U);
}

TEST_F(ApplyFixture, reset_rebuilds_and_stops_and_wad_test_records_a_result) {
    // The counter and the grid mode are moved off their initial values first, so that the reset
    // has something visible to undo.
    model.order_counter = 500;
    snap().agent_grid_mode = "shares";
    apply_command(model, RunWadTest{}, LoopPhase::Idle);
    EXPECT_EQ(snap().wad_history.size(), 1U);
    apply_command(model, Reset{}, LoopPhase::Running);
    EXPECT_EQ(model.order_counter, 0U);
    EXPECT_EQ(model.run_state, SimState::Stopped);
    EXPECT_EQ(snap().sim_state, "Stopped");
    EXPECT_EQ(snap().agent_grid_mode, "pnl");
    EXPECT_TRUE(snap().wad_history.empty());
}

TEST_F(ApplyFixture, a_huge_slow_down_ends_at_the_deadline_or_with_a_new_speed) {
    using Clock = std::chrono::steady_clock;
    // Added to a time point, this many milliseconds would overflow, so the wait has to be limited
    // by the deadline, 150 ms away. The 5 s bounds only leave room for a slow machine.
    model.slow_down_ms = UINT64_MAX;
    Clock::time_point t0 = Clock::now();
    slow_down(model, t0 + std::chrono::milliseconds(150));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));

    // The huge delay is still set and the deadline is an hour off, so only the queued speed can
    // end the wait. This shows that slow_down takes commands itself while it waits.
    queue({SetSpeed{0}});
    t0 = Clock::now();
    slow_down(model, t0 + std::chrono::hours(1));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(model.slow_down_ms, 0U);

    model.slow_down_ms = 3600000;
    // Pause ends the wait as well, and it is already applied when slow_down returns.
    queue({Pause{}});
    t0 = Clock::now();
    slow_down(model, t0 + std::chrono::hours(1));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(model.run_state, SimState::Paused);
}

}  // namespace
}  // namespace qorv::trader
