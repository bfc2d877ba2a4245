/*
 * Runs the model's loop without ZMQ and judges it by the log lines it writes and the state it
 * leaves in the model. seeded_run captures the log under a filter while a fixed-seed generator
 * makes the decisions, and messages_of cuts the captured lines down to the message text. The runs
 * end by the simulated time limit, by a stop flag or by a wall-clock budget.
 */
#include "model/no_zmq_loop.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/log_capture.hpp"
#include "../support/model_config.hpp"
#include "common/log.hpp"

namespace qorv::trader {
namespace {

using test::LogCapture;
using test::model_config;

// Keeps the lines that hold the module name followed by the prefix, and drops what stands before
// the prefix. The module part of the marker is 32 characters long, so a marker found at position
// 40 gives a message that starts at 72.
std::vector<std::string> messages_of(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    const std::string marker = "qorv_trader::model::base_model: " + prefix;
    for (const std::string& l : lines) {
        const std::size_t at = l.find(marker);
        if (at != std::string::npos) out.push_back(l.substr(at + marker.size() - prefix.size()));
    }
    return out;
}

// Runs the model with the fixed-seed decision generator for `seconds` of
// simulated time and returns the log lines the filter lets through.
std::vector<std::string> seeded_run(BaseModel& model, double seconds, const char* filter) {
    // Both objects must outlive the run: NoZmqRun takes only a pointer to the generator, and the
    // capture has to be open before the starting line is logged.
    DecisionRng decisions(kFixedSeed);
    LogCapture capture(filter);
    run_no_zmq_loop(model, NoZmqRun{seconds, std::nullopt, nullptr, &decisions});
    return capture.lines();
}

TEST(RunNoZmqLoop, runs_to_the_simulated_limit_and_reports) {
    BaseModel model = new_base_model(model_config(200));
    const std::vector<std::string> lines = seeded_run(model, 2.0, "info");

    EXPECT_EQ(messages_of(lines, "Starting simulation"),
              std::vector<std::string>{"Starting simulation (no ZMQ) agent_num=200 share_num=200 max_seconds=2.0"});
    EXPECT_EQ(messages_of(lines, "Simulation time limit reached").size(), 1U);
    const std::vector<std::string> stopped = messages_of(lines, "Simulation stopped");
    ASSERT_EQ(stopped.size(), 1U);
    EXPECT_EQ(stopped[0], "Simulation stopped (no ZMQ) time_passed=" + std::to_string(model.sim_time) +
                              " order_counter=" + std::to_string(model.order_counter));
    // A lower bound only: 2.0 simulated seconds take at least 480 ticks, 240 to the second.
    EXPECT_GE(model.sim_time, 480U);
    EXPECT_GT(model.order_counter, 0U);
    EXPECT_EQ(model.run_state, SimState::Stopped);
    EXPECT_GT(model.buy_orders + model.buy_will_fail, 0U);
}

TEST(RunNoZmqLoop, zero_duration_reports_without_advancing) {
    BaseModel model = new_base_model(model_config(10));
    LogCapture capture("info");
    run_no_zmq_loop(model, 0.0);
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_NE(lines[0].find("Starting simulation (no ZMQ)"), std::string::npos);
    EXPECT_NE(lines[1].find("Simulation time limit reached"), std::string::npos);
    EXPECT_NE(lines[2].find("Simulation stopped (no ZMQ) time_passed=0 order_counter=0"), std::string::npos);
    EXPECT_EQ(model.events_total, 0U);
}

TEST(RunNoZmqLoop, logs_each_generated_order_at_debug) {
    BaseModel model = new_base_model(model_config(200));
    const std::vector<std::string> lines = seeded_run(model, 1.0, "debug");
    EXPECT_GT(model.order_counter, 0U);
    EXPECT_EQ(messages_of(lines, "Generated order (not sent - no ZMQ)").size(), model.order_counter);
    // The prefix search above also accepts lines with text added at the end, so the whole message
    // is compared here.
    for (const std::string& l : messages_of(lines, "Generated order")) {
        EXPECT_EQ(l, "Generated order (not sent - no ZMQ)");
    }
}

std::vector<std::string> vt_changes(double seconds) {
    BaseModel model = new_base_model(model_config(200));
    return messages_of(seeded_run(model, seconds, "qorv_trader::model::base_model=debug"), "Vt changed");
}

TEST(RunNoZmqLoop, two_runs_walk_vt_through_the_same_values) {
    const std::vector<std::string> first = vt_changes(3.0);
    const std::vector<std::string> second = vt_changes(3.0);
    // Keeps the comparison below from passing on two empty lists.
    EXPECT_GT(first.size(), 10U);
    EXPECT_EQ(first, second);
    const std::regex form(R"(Vt changed vt=\d+\.\d+)");
    for (const std::string& l : first) EXPECT_TRUE(std::regex_match(l, form)) << l;
}

TEST(RunNoZmqLoop, stop_flag_and_wall_budget_end_the_run) {
    BaseModel model = new_base_model(model_config(200));
    const std::atomic<bool> stop{true};
    {
        LogCapture capture("info");
        // The flag is up before the run starts, so the loop stops at tick 0 without the time limit
        // message.
        run_no_zmq_loop(model, NoZmqRun{1e9, std::nullopt, &stop, nullptr});
        const std::vector<std::string> lines = capture.lines();
        EXPECT_TRUE(messages_of(lines, "Simulation time limit reached").empty());
        EXPECT_EQ(messages_of(lines, "Simulation stopped").size(), 1U);
        EXPECT_EQ(model.sim_time, 0U);
    }
    LogCapture capture("info");
    // Reuses the model, whose time is still 0, so any progress comes from this run. A limit of 1e9
    // seconds is out of reach, which leaves the 50 ms budget to end it.
    run_no_zmq_loop(model, NoZmqRun{1e9, std::chrono::milliseconds(50), nullptr, nullptr});
    capture.lines();
    EXPECT_GT(model.sim_time, 0U);
    EXPECT_EQ(model.run_state, SimState::Stopped);
}

}  // namespace
}  // namespace qorv::trader
