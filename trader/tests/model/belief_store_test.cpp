#include "model/belief_store.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace qorv::trader {
namespace {

// Pairs inside the dense cache's range and outside it, many met again: ids
// go 1, 2, 3, ... in order of first use, as a plain map hands them out.
TEST(PairInterner, ids_follow_first_use_inside_and_outside_the_dense_range) {
    PairInterner interner;
    std::map<ActionPair, std::uint32_t> plain;
    std::mt19937_64 draw(5);
    for (int step = 0; step < 50000; ++step) {
        const bool wide = draw() % 4 == 0;
        const auto offset = static_cast<std::int16_t>(wide ? static_cast<int>(draw() % 400) - 200 : static_cast<int>(draw() % 21) - 10);
        const auto code = static_cast<std::int16_t>(wide ? static_cast<int>(draw() % 300) - 20 : static_cast<int>(draw() % 102));
        const ActionPair key{offset, code};
        const auto [it, inserted] = plain.try_emplace(key, static_cast<std::uint32_t>(plain.size() + 1));
        ASSERT_EQ(interner.intern(key), it->second) << step;
        ASSERT_EQ(interner.pair_of(it->second), key) << step;
    }
    EXPECT_EQ(interner.next_id(), plain.size() + 1);
}

// States drawn from a small range (many met again, the last one often met
// twice running) and from the whole range of each member: ids go 1, 2, 3,
// ... in order of first use, through the table's growth, as a plain map
// hands them out.
TEST(StateInterner, ids_follow_first_use_through_growth) {
    StateInterner interner;
    std::map<SysState, std::uint32_t> plain;
    std::mt19937_64 draw(11);
    SysState state{};
    for (int step = 0; step < 200000; ++step) {
        if (draw() % 3 != 0) {
            const bool wide = draw() % 8 == 0;
            for (std::int32_t& v : state) {
                v = wide ? static_cast<std::int32_t>(draw()) : static_cast<std::int32_t>(draw() % 7) - 1;
            }
        }
        const auto [it, inserted] = plain.try_emplace(state, static_cast<std::uint32_t>(plain.size() + 1));
        ASSERT_EQ(interner.intern(state), it->second) << step;
        ASSERT_EQ(interner.state_of(it->second), state) << step;
    }
    EXPECT_EQ(interner.next_id(), plain.size() + 1);
    EXPECT_GT(plain.size(), 20000U);
}

}  // namespace
}  // namespace qorv::trader
