#include "engine/block_arena.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qorv::engine {
namespace {

// 16 blocks fill one 2 MB chunk.
constexpr std::size_t block_bytes = std::size_t{128} << 10;

void stamp(void* block, std::uint64_t mark) {
    std::memcpy(block, &mark, sizeof mark);
    std::memcpy(static_cast<char*>(block) + block_bytes - sizeof mark, &mark, sizeof mark);
}

bool has_stamp(const void* block, std::uint64_t mark) {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, block, sizeof head);
    std::memcpy(&tail, static_cast<const char*>(block) + block_bytes - sizeof tail, sizeof tail);
    return head == mark && tail == mark;
}

std::uint64_t rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// Blocks from the heap, from chunks the arena mapped itself and from chunks
// prepared ahead for it are all distinct, aligned, whole and kept; released
// blocks come back first.
TEST(BlockArena, blocks_across_many_chunks_are_distinct_aligned_and_keep_their_bytes) {
    BlockArena arena(block_bytes, 2);
    std::vector<void*> blocks;
    for (std::uint64_t i = 0; i < 200; ++i) {
        void* block = arena.allocate();
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u);
        stamp(block, i);
        blocks.push_back(block);
    }
    arena.release(blocks[7]);
    arena.release(blocks[150]);
    EXPECT_EQ(arena.allocate(), blocks[150]);
    EXPECT_EQ(arena.allocate(), blocks[7]);

    std::vector<char*> sorted;
    for (void* block : blocks) sorted.push_back(static_cast<char*>(block));
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i) ASSERT_GE(sorted[i] - sorted[i - 1], static_cast<std::ptrdiff_t>(block_bytes));
    for (std::uint64_t i = 0; i < blocks.size(); ++i) {
        if (i != 7 && i != 150) {
            EXPECT_TRUE(has_stamp(blocks[i], i)) << "block " << i;
        }
    }
}

TEST(BlockArena, a_moved_arena_keeps_its_blocks_and_goes_on_growing) {
    BlockArena first(block_bytes, 1);
    std::vector<void*> blocks;
    for (std::uint64_t i = 0; i < 40; ++i) {
        blocks.push_back(first.allocate());
        stamp(blocks.back(), i);
    }
    BlockArena second(std::move(first));
    BlockArena third(block_bytes, 1);
    third = std::move(second);
    for (std::uint64_t i = 40; i < 80; ++i) {
        blocks.push_back(third.allocate());
        stamp(blocks.back(), i);
    }
    for (std::uint64_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(has_stamp(blocks[i], i)) << "block " << i;
}

// An arena that goes while the chunk prepared for it is still on its way
// leaves no mapping behind: the chunk is unmapped whenever it arrives.
TEST(BlockArena, arenas_gone_before_their_next_chunk_arrives_leave_no_mapping) {
    { BlockArena warm_up(block_bytes, 0); warm_up.allocate(); }
    const std::uint64_t before = rss_kib();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 200; ++i) {
        BlockArena arena(block_bytes, 0);
        for (int b = 0; b < 20; ++b) arena.allocate();  // two chunks, and a third asked for
        // Gone at once, while the next chunk is being made, or once it is ready.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 0 : i % 3 == 1 ? 200 : 3000));
    }
    // 200 stray chunks, each touched, would be 400 MB; allow for what is in
    // flight.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rss_kib() > before + (32u << 10) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(rss_kib(), before + (32u << 10));
}

}  // namespace
}  // namespace qorv::engine
