/*
 * Checks a drift test over the belief tables, a validation of frozen beliefs and the two checks
 * that start such work by order count. A test fills the tables, calls take_wad_init_snapshot to
 * fix the reference, overwrites entries in place and then runs the test or the validation. That
 * order matters, as only what changes after the reference counts as movement. Results are read
 * from the return value and from the shared snapshot.
 */
#include "model/wad_test.hpp"

#include <gtest/gtest.h>

#include "../support/model_config.hpp"

namespace qorv::trader {
namespace {

// GoogleTest builds a new fixture for each test, so no model state carries over. SetUp attaches
// the snapshot and empties the three tables, which leaves only a test's own entries to count.
struct WadFixture : ::testing::Test {
    BaseModel model = new_base_model(test::model_config(2));
    void SetUp() override {
        model.snapshot = make_shared_snapshot(model.agent_count);
        model.beliefs.miu_b = BeliefTable{};
        model.beliefs.miu_s = BeliefTable{};
        model.beliefs.tvalue.clear();
    }
    MonitorSnapshot& snap() { return model.snapshot->snapshot; }
};

TEST_F(WadFixture, a_test_right_after_the_reference_finds_no_movement_and_passes) {
    // The entry's 4 visits are the same in the reference and at the test. With no new visits it is
    // left out, and the result is 0 over 0 entries instead of a division by zero.
    model.beliefs.miu_b.try_emplace(1, BeliefEntry{0.5F, 3, 4, 1});
    take_wad_init_snapshot(model);
    const WadResult r = run_wad_test(model);
    EXPECT_EQ(r.miu_b_wad, 0.0);
    EXPECT_EQ(r.miu_b_entries, 0U);
    EXPECT_TRUE(r.miu_b_passed && r.miu_s_passed && r.tvalue_passed);
    ASSERT_EQ(snap().wad_history.size(), 1U);
}

TEST_F(WadFixture, visit_weighted_change_since_the_reference_ignores_new_keys) {
    model.beliefs.miu_b.try_emplace(1, BeliefEntry{1.0F, 0, 5, 1});
    model.beliefs.miu_b.try_emplace(2, BeliefEntry{0.25F, 0, 2, 1});
    model.sim_time = 77;
    take_wad_init_snapshot(model);
    EXPECT_EQ(model.wad_init_time, 77U);
    *model.beliefs.miu_b.find(1) = BeliefEntry{0.5F, 0, 8, 1};   // 3 new visits, moved 0.5
    *model.beliefs.miu_b.find(2) = BeliefEntry{0.25F, 0, 3, 1};  // 1 new visit, not moved
    // Key 3 has no reference to be compared with. If it counted, its 50 visits would outweigh the
    // other two keys and the entry count would be 3.
    model.beliefs.miu_b.try_emplace(3, BeliefEntry{9.0F, 0, 50, 1});
    const WadResult r = run_wad_test(model);
    // New visits are the weights: key 1 has 8 - 5 = 3 and moved 0.5, key 2 has 3 - 2 = 1 and moved
    // 0, so (3 * 0.5 + 1 * 0) / 4 = 0.375.
    EXPECT_DOUBLE_EQ(r.miu_b_wad, 0.375);
    EXPECT_EQ(r.miu_b_entries, 2U);
    EXPECT_FALSE(r.miu_b_passed);
    EXPECT_EQ(r.test_time, 77U);
    // The test renews the reference: the next one sees no movement.
    EXPECT_EQ(run_wad_test(model).miu_b_entries, 0U);
    EXPECT_EQ(snap().wad_history.size(), 2U);
}

TEST_F(WadFixture, the_snapshot_keeps_the_newest_thousand_results) {
    // One run more than is kept, each stamped with its own time, so the result stamped 1 must drop
    // out and 2 becomes the front.
    for (std::uint64_t t = 1; t <= kWadHistoryKept + 1; ++t) {
        model.sim_time = t;
        (void)run_wad_test(model);
    }
    ASSERT_EQ(snap().wad_history.size(), kWadHistoryKept);
    EXPECT_EQ(snap().wad_history.front().test_time, 2U) << "the oldest result goes first";
    EXPECT_EQ(snap().wad_history.back().test_time, kWadHistoryKept + 1);
}

TEST_F(WadFixture, pass_thresholds_are_tighter_for_the_fill_beliefs_than_for_t_values) {
    struct Case {
        float change;  // powers of two, so the single-precision change is exact
        bool miu_passes;
        bool tvalue_passes;
    };
    // The changes are 2^-10, 2^-8 and 2^-6. The limit for the fill beliefs lies between the first
    // two, the one for t-values between the last two.
    for (const Case c : {Case{0.0009765625F, true, true}, Case{0.00390625F, false, true}, Case{0.015625F, false, false}}) {
        // The tables are emptied in each round so that key 1 goes in again at 0.5, not at the
        // value the round before left.
        model.beliefs.miu_s = BeliefTable{};
        model.beliefs.tvalue.clear();
        model.beliefs.miu_s.try_emplace(1, BeliefEntry{0.5F, 0, 1, 1});
        model.beliefs.tvalue["t"].try_emplace(1, TvalueEntry{0.5F, 0.0F, 1, 1});
        take_wad_init_snapshot(model);
        *model.beliefs.miu_s.find(1) = BeliefEntry{0.5F + c.change, 0, 2, 1};
        *model.beliefs.tvalue["t"].find(1) = TvalueEntry{0.5F - c.change, 0.0F, 2, 1};
        const WadResult r = run_wad_test(model);
        // One new visit on a single key makes the weighted mean the change itself, hence the exact
        // comparison. The t-value moves down by the same amount and still fails in the last case,
        // so the size of a change counts, not its sign.
        EXPECT_EQ(r.miu_s_wad, static_cast<double>(c.change));
        EXPECT_EQ(r.miu_s_passed, c.miu_passes) << c.change;
        EXPECT_EQ(r.tvalue_passed, c.tvalue_passes) << c.change;
    }
}

TEST_F(WadFixture, practice_validation_compares_frozen_values_with_observed_rates) {
    model.beliefs.miu_b.try_emplace(1, BeliefEntry{0.72F, 0, 0, 1});
    model.beliefs.miu_b.try_emplace(2, BeliefEntry{0.5F, 0, 0, 1});
    model.beliefs.tvalue["t"].try_emplace(1, TvalueEntry{30.0F, 0.0F, 0, 1});
    take_wad_init_snapshot(model);
    *model.beliefs.miu_b.find(1) = BeliefEntry{0.72F, 7, 10, 1};  // rate 0.7: deviation 0.02
    *model.beliefs.miu_b.find(2) = BeliefEntry{0.5F, 9, 9, 1};    // 9 visits: not tested
    *model.beliefs.tvalue["t"].find(1) = TvalueEntry{30.0F, 240.0F, 12, 1};  // rate 20: deviation 10
    const PracticeValidation v = run_practice_validation(model);
    EXPECT_EQ(v.miu_b_tested, 1U);
    // Key 2 would deviate by 0.5 (value 0.5, rate 9 / 9) but has too few visits to be tested. Key
    // 1 passes with |0.72 - 7 / 10| = 0.02.
    EXPECT_EQ(v.miu_b_within, 1U);
    EXPECT_NEAR(v.miu_b_mad, 0.02, 1e-6);
    EXPECT_EQ(v.tvalue_tested, 1U);
    EXPECT_EQ(v.tvalue_within, 1U);
    // An empty table yields zero tested and a mean deviation of 0, not NaN.
    EXPECT_EQ(v.miu_s_tested, 0U);
    EXPECT_EQ(v.miu_s_mad, 0.0);
    ASSERT_TRUE(snap().practice_validation.has_value());
    EXPECT_EQ(snap().practice_validation->miu_b_tested, 1U);
}

TEST_F(WadFixture, schedule_runs_by_orders_produced_and_never_wraps_after_a_reset) {
    model.wad_interval = 100;
    model.wad_start_after = 50;
    model.order_counter = 40;
    wad_schedule_check(model);
    EXPECT_TRUE(snap().wad_history.empty());
    model.order_counter = 100;
    wad_schedule_check(model);
    EXPECT_EQ(snap().wad_history.size(), 1U);
    EXPECT_EQ(model.wad_last_orders, 100U);
    model.order_counter = 199;
    wad_schedule_check(model);
    EXPECT_EQ(snap().wad_history.size(), 1U);
    // 60 - 100 in unsigned arithmetic would be a huge number and look overdue; the check must see
    // that no test is due.
    model.order_counter = 60;  // counter restarted below the last mark
    wad_schedule_check(model);
    EXPECT_EQ(snap().wad_history.size(), 1U);

    // At 200 orders the next run is due, 100 after the last mark. In practice mode it produces a
    // validation, so the history stays at one result.
    model.beliefs.practice = true;
    model.order_counter = 200;
    wad_schedule_check(model);
    EXPECT_EQ(snap().wad_history.size(), 1U);
    EXPECT_TRUE(snap().practice_validation.has_value());

    model.wad_auto_enabled = false;
    model.order_counter = 1000;
    // The earlier validation is cleared so that a value found below could only come from this
    // check.
    snap().practice_validation.reset();
    wad_schedule_check(model);
    EXPECT_FALSE(snap().practice_validation.has_value());
}

TEST_F(WadFixture, first_reference_waits_for_a_thousand_orders_and_is_taken_once) {
    model.sim_time = 5;
    model.order_counter = 999;
    first_reference_check(model);
    EXPECT_EQ(model.wad_init_time, 0U);
    model.order_counter = 1000;
    first_reference_check(model);
    EXPECT_EQ(model.wad_init_time, 5U);
    // The later time would show up in wad_init_time if the reference were taken a second time.
    model.sim_time = 9;
    first_reference_check(model);
    EXPECT_EQ(model.wad_init_time, 5U);
}

}  // namespace
}  // namespace qorv::trader
