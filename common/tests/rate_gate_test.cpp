#include "common/rate_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using qorv::RateGate;

TEST(RateGate, lets_one_event_a_period_through_and_counts_the_ones_held_back) {
    RateGate gate(1s);
    const RateGate::Clock::time_point t0{};
    struct Step {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> passes;
    };
    const Step steps[] = {
        {0ms, 0},                // the first event always passes
        {1ms, std::nullopt},     // held back
        {999ms, std::nullopt},   // held back, still inside the period
        {1000ms, 2},             // a full period later: passes and tells of the two
        {1500ms, std::nullopt},  // the period counts from the last one that passed
        {5000ms, 1},
        {9000ms, 0},             // nothing held back since the last one
    };
    for (const Step& s : steps) EXPECT_EQ(gate.pass(t0 + s.at), s.passes) << "at " << s.at.count() << " ms";
}

TEST(HeldBackNote, says_nothing_of_none_and_counts_the_others) {
    EXPECT_EQ(qorv::held_back_note(0), "");
    EXPECT_EQ(qorv::held_back_note(3), " (3 more since the last warning)");
}

}  // namespace
