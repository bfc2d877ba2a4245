#include "utility/id_map.hpp"

#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

#include "utility/random.hpp"

namespace qorv::trader {
namespace {

// Drives the map and a plain standard map through the same long random
// sequence of inserts, assignments, lookups and erasures over a small key
// space (many collisions, long runs, wrap-around at the table's end) and
// checks they always agree.
TEST(IdMap, agrees_with_a_plain_map_over_random_operations) {
    IdMap<std::uint32_t> map;
    std::unordered_map<std::uint64_t, std::uint32_t> plain;
    ChaCha12Rng rng;
    for (int step = 0; step < 200000; ++step) {
        const std::uint64_t key = uniform_int(rng, 3000) * 0x10000ULL;  // ids share low bits, as order ids do
        const std::uint32_t op = uniform_int(rng, 4);
        const auto value = static_cast<std::uint32_t>(step);
        if (op == 1) {
            const auto [slot, inserted] = map.try_emplace(key, value);
            const auto [it, plain_inserted] = plain.try_emplace(key, value);
            ASSERT_EQ(inserted, plain_inserted) << step;
            ASSERT_EQ(*slot, it->second) << step;
        } else if (op == 2) {
            map.insert_or_assign(key, value);
            plain.insert_or_assign(key, value);
        } else if (op == 3) {
            ASSERT_EQ(map.erase(key), plain.erase(key) == 1) << step;
        } else {
            const std::uint32_t* found = map.find(key);
            const auto it = plain.find(key);
            ASSERT_EQ(found != nullptr, it != plain.end()) << step;
            if (found != nullptr) {
                ASSERT_EQ(*found, it->second) << step;
            }
        }
        ASSERT_EQ(map.size(), plain.size()) << step;
    }
    std::size_t visited = 0;
    map.for_each([&](std::uint64_t key, std::uint32_t value) {
        ++visited;
        EXPECT_EQ(plain.at(key), value);
    });
    EXPECT_EQ(visited, plain.size());
}

// A call auction's collection: tens of thousands of orders pile up, are
// answered all at once, and a handful live on. The table shrinks back to
// the size of what is left, through several steps, and every entry left
// is found; then it grows again for the next collection.
TEST(IdMap, a_table_that_empties_out_shrinks_and_keeps_what_is_left) {
    IdMap<std::uint64_t> map;
    std::unordered_map<std::uint64_t, std::uint64_t> plain;
    ChaCha12Rng rng;
    auto id = [](std::uint64_t n) { return n * 0x10000ULL + 7; };
    for (int round = 0; round < 3; ++round) {
        for (std::uint64_t n = 0; n < 30000; ++n) {
            map.insert_or_assign(id(n), n);
            plain.insert_or_assign(id(n), n);
        }
        ASSERT_GE(map.capacity(), 32768U) << round;
        std::size_t largest = map.capacity();
        for (std::uint64_t n = 0; n < 30000; ++n) {
            if (n % 5000 == 17) continue;  // six live on
            ASSERT_TRUE(map.erase(id(n))) << n;
            plain.erase(id(n));
            ASSERT_LE(map.capacity(), largest) << n;
            largest = map.capacity();
            if (uniform_int(rng, 1000) == 1) {
                // Now and then, every entry left against the plain map.
                for (const auto& [key, value] : plain) ASSERT_EQ(map.at(key), value) << n;
            }
        }
        EXPECT_EQ(map.size(), 6U) << round;
        EXPECT_LE(map.capacity(), 16 * map.size()) << round;
        for (const auto& [key, value] : plain) EXPECT_EQ(map.at(key), value) << round;
        EXPECT_FALSE(map.contains(id(18))) << round;
        // The next collection's orders are new ids.
        plain.clear();
        std::vector<std::uint64_t> left;
        map.for_each([&](std::uint64_t key, std::uint64_t) { left.push_back(key); });
        for (const std::uint64_t key : left) map.erase(key);
        EXPECT_EQ(map.capacity(), 16U) << round;
    }
}

TEST(IdMap, at_of_a_missing_key_throws_and_clear_empties) {
    IdMap<int> map;
    EXPECT_THROW(map.at(5), std::out_of_range);
    EXPECT_FALSE(map.erase(5));
    map.insert_or_assign(5, 1);
    EXPECT_EQ(map.at(5), 1);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.contains(5));
}

}  // namespace
}  // namespace qorv::trader
