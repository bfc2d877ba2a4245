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

}  // namespace
}  // namespace qorv::trader
