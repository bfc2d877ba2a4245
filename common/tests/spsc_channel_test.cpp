#include "common/spsc_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/receiver_wait.hpp"

namespace {

using namespace std::chrono_literals;
using qorv::RecvTimeoutStatus;
using qorv::spsc_channel;
using qorv::testing_support::eventually;

// Long enough for a thread that is going to block to have reached its wait;
// only used to check that something has NOT happened yet.
constexpr auto kSettle = 30ms;

std::vector<int> values(std::span<const int> items) { return {items.begin(), items.end()}; }

TEST(SpscChannel, pushed_items_are_seen_only_once_published_and_in_order) {
    auto [tx, rx] = spsc_channel<int>(4);
    EXPECT_EQ(tx.capacity(), 4u);
    ASSERT_TRUE(tx.push(1));
    ASSERT_TRUE(tx.push(2));
    EXPECT_EQ(tx.unpublished(), 2u);
    EXPECT_FALSE(rx.has_waiting());
    EXPECT_TRUE(rx.peek(8).empty());
    EXPECT_EQ(rx.len(), 0u);

    tx.publish();
    EXPECT_EQ(tx.unpublished(), 0u);
    EXPECT_EQ(rx.len(), 2u);
    EXPECT_EQ(values(rx.peek(8)), (std::vector<int>{1, 2}));
    EXPECT_EQ(values(rx.peek(1)), (std::vector<int>{1})) << "peeking takes nothing";
    EXPECT_TRUE(rx.has_waiting(1)) << "one item waits behind the one peeked";
    EXPECT_FALSE(rx.has_waiting(2));
    rx.consume(1);
    EXPECT_EQ(rx.len(), 1u);
    EXPECT_EQ(rx.try_recv(), std::optional<int>(2));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_FALSE(rx.has_waiting());
}

TEST(SpscChannel, peeked_runs_stop_where_the_slots_wrap_and_keep_the_order_across_it) {
    // Five items in eight slots.
    auto [tx, rx] = spsc_channel<int>(5);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));  // slots 0-4
    for (int i = 0; i < 4; ++i) ASSERT_EQ(rx.try_recv(), std::optional<int>(i));
    for (int i = 5; i < 9; ++i) ASSERT_TRUE(tx.send(i));  // slots 5-7, then 0
    EXPECT_EQ(rx.len(), 5u);
    EXPECT_EQ(values(rx.peek(100)), (std::vector<int>{4, 5, 6, 7})) << "a run ends at the last slot";
    rx.consume(4);
    EXPECT_EQ(values(rx.peek(100)), (std::vector<int>{8}));
    rx.consume(1);

    // Many laps, the ring always full: the order holds across every wrap.
    int next_in = 9;
    int next_out = 9;
    for (int lap = 0; lap < 100; ++lap) {
        while (rx.len() < 5) ASSERT_TRUE(tx.send(next_in++));
        const std::span<int> run = rx.peek(3);
        for (int v : run) EXPECT_EQ(v, next_out++);
        rx.consume(run.size());
    }
    while (auto item = rx.try_recv()) EXPECT_EQ(*item, next_out++);
    EXPECT_EQ(next_out, next_in);
}

TEST(SpscChannel, a_full_ring_makes_push_wait_until_the_consumer_has_freed_a_refill) {
    // 32 items: the producer, once full, is woken when 2 slots (1/16) are free.
    auto [tx, rx] = spsc_channel<int>(32);
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(tx.push(i));
    std::atomic<bool> pushed{false};
    std::thread producer([&, tx = std::move(tx)]() mutable {
        pushed = tx.push(32);
        tx.publish();
    });
    // The producer publishes what it pushed just before it goes to sleep:
    // from then on it waits for the refill, however late it falls asleep.
    // Nothing may be consumed before that: slots freed that were never
    // published would leave the consumer taking stale slots for ever.
    if (!eventually([&rx = rx] { return rx.len() == 32u; })) {
        ADD_FAILURE() << "what was pushed is published before the producer waits; published: " << rx.len();
        { auto gone = std::move(rx); }  // releases the producer
        producer.join();
        return;
    }
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(pushed.load()) << "a full ring must make push wait";

    rx.consume(1);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(pushed.load()) << "one free slot is less than the refill";
    rx.consume(1);
    producer.join();
    EXPECT_TRUE(pushed.load());
    std::vector<int> rest;
    while (auto item = rx.try_recv()) rest.push_back(*item);
    ASSERT_EQ(rest.size(), 31u);
    EXPECT_EQ(rest.front(), 2);
    EXPECT_EQ(rest.back(), 32);
}

TEST(SpscChannel, the_consumer_drains_what_a_gone_producer_pushed_then_sees_the_channel_closed) {
    auto [tx, rx] = spsc_channel<int>(8);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.push(2));  // never published by hand
    EXPECT_FALSE(rx.is_closed());
    { auto gone = std::move(tx); }

    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.recv(), std::optional<int>(1));
    EXPECT_EQ(rx.recv_timeout(10s).item, std::optional<int>(2)) << "the end publishes what it pushed as it goes";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv_timeout(10s).status, RecvTimeoutStatus::Disconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a closed, empty channel answers at once";
}

TEST(SpscChannel, pushes_fail_once_the_consumer_is_gone_and_a_waiting_producer_is_released) {
    auto [tx, rx] = spsc_channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    std::atomic<int> outcome{-1};
    std::thread producer([&, tx = std::move(tx)]() mutable { outcome = tx.push(3) ? 1 : 0; });
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(outcome.load(), -1) << "the producer waits for room";
    { auto gone = std::move(rx); }
    producer.join();
    EXPECT_EQ(outcome.load(), 0);
}

TEST(SpscChannel, ends_that_are_unconnected_or_replaced_behave_as_ends_of_a_closed_channel) {
    qorv::SpscSender<int> lone_tx;
    qorv::SpscReceiver<int> lone_rx;
    EXPECT_FALSE(lone_tx.send(1));
    EXPECT_TRUE(lone_tx.is_closed());
    EXPECT_EQ(lone_tx.capacity(), 0u);
    EXPECT_EQ(lone_rx.try_recv(), std::nullopt);
    EXPECT_EQ(lone_rx.recv(), std::nullopt);
    EXPECT_EQ(lone_rx.recv_timeout(1s).status, RecvTimeoutStatus::Disconnected);
    EXPECT_TRUE(lone_rx.peek(4).empty());
    EXPECT_TRUE(lone_rx.is_closed());

    // Assigning over an end releases its channel: the other side sees it
    // closed.
    auto [tx, rx] = spsc_channel<int>(4);
    auto [tx2, rx2] = spsc_channel<int>(4);
    ASSERT_TRUE(tx.send(7));
    tx = std::move(tx2);
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_recv(), std::optional<int>(7));
    rx2 = std::move(rx);
    EXPECT_TRUE(tx.is_closed()) << "the receiver of tx's new channel was replaced";
    EXPECT_FALSE(tx.send(8));
}

TEST(SpscChannel, recv_timeout_times_out_on_an_empty_ring_and_recv_wakes_for_a_later_item) {
    auto [tx, rx] = spsc_channel<int>(4);
    const auto timed_out = rx.recv_timeout(20ms);
    EXPECT_EQ(timed_out.status, RecvTimeoutStatus::Timeout);
    EXPECT_EQ(timed_out.item, std::nullopt);
    EXPECT_EQ(rx.recv_timeout(std::chrono::nanoseconds::zero()).status, RecvTimeoutStatus::Timeout);

    std::thread producer([&tx = tx] {
        std::this_thread::sleep_for(kSettle);
        tx.send(5);
        std::this_thread::sleep_for(kSettle);
        tx.push(6);
        tx.publish();
    });
    EXPECT_EQ(rx.recv(), std::optional<int>(5));
    const auto late = rx.recv_timeout(std::chrono::nanoseconds::max());
    EXPECT_EQ(late.status, RecvTimeoutStatus::Ok);
    EXPECT_EQ(late.item, std::optional<int>(6));
    producer.join();
}

// Another thread wakes the consumer once it has made the condition true: a
// wake-up before that, or an item pushed and not published, ends nothing,
// and the wait takes nothing from the ring.
TEST(SpscChannel, wait_for_ends_for_a_published_item_or_a_condition_woken_true) {
    auto [tx, rx] = spsc_channel<int>(4);
    qorv::testing_support::expect_wait_for_ends_at_the_wake_up_that_finds_its_condition(
        rx, kSettle, [&tx = tx] { tx.push(1); });
    EXPECT_FALSE(rx.has_waiting());

    tx.publish();
    EXPECT_TRUE(rx.wait_for(0ns, [] { return false; }));
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
    EXPECT_FALSE(rx.wait_for(kSettle, [] { return false; }));
}

// Both sides at full speed in every form they take, on rings small enough to
// fill and wrap all the time: every item arrives exactly once and in order.
TEST(SpscChannel, two_threads_pass_every_item_once_and_in_order_through_every_operation) {
    struct Item {
        std::uint64_t seq = 0;
        std::uint64_t check = 0;  // a torn or stale slot would not match
    };
    // A tiny ring puts a side to sleep every few items, which costs a
    // wake-up each: fewer items there.
    struct Case {
        std::size_t capacity;
        std::uint64_t items;
    };
    for (const Case& c : {Case{1, 5'000}, Case{7, 30'000}, Case{64, 300'000}, Case{1000, 300'000}}) {
        const std::size_t capacity = c.capacity;
        const std::uint64_t items = c.items;
        auto [tx, rx] = spsc_channel<Item>(capacity);
        std::thread producer([capacity, items, tx = std::move(tx)]() mutable {
            std::mt19937 rng(static_cast<unsigned>(capacity));
            for (std::uint64_t seq = 0; seq < items; ++seq) {
                ASSERT_TRUE(tx.push(Item{seq, ~seq}));
                if (rng() % 8 == 0) tx.publish();
                if (rng() % 4096 == 0) std::this_thread::sleep_for(50us);  // lets the consumer sleep too
            }
        });
        std::mt19937 rng(static_cast<unsigned>(capacity) + 1);
        std::uint64_t expected = 0;
        bool failed = false;
        auto check = [&](const Item& item) {
            if (item.seq != expected || item.check != ~expected) {
                ADD_FAILURE() << "capacity " << capacity << ": got " << item.seq << ", expected " << expected;
                failed = true;
            }
            ++expected;
        };
        while (expected < items && !failed) {
            switch (rng() % 4) {
                case 0: {
                    const std::span<Item> run = rx.peek(1 + rng() % 40);
                    for (const Item& item : run) check(item);
                    rx.consume(run.size());
                    break;
                }
                case 1:
                    if (auto item = rx.try_recv()) check(*item);
                    break;
                case 2:
                    if (auto got = rx.recv_timeout(100us); got.item) check(*got.item);
                    break;
                default:
                    if (auto item = rx.recv()) check(*item);
                    break;
            }
        }
        if (failed) {
            auto gone = std::move(rx);  // releases a producer waiting for room
            producer.join();
            return;
        }
        producer.join();
        EXPECT_EQ(expected, items) << "capacity " << capacity;
        EXPECT_EQ(rx.recv(), std::nullopt) << "capacity " << capacity << ": nothing after the last item";
    }
}

}  // namespace
