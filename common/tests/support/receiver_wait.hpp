#pragma once
// What a receiver's wait_for owes the threads that wake it, the same for
// both kinds of channel: a wake-up before its condition holds ends nothing,
// the wake-up after the condition has been made true ends the wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/channel.hpp"

namespace qorv::testing_support {

// `meanwhile` runs on the waking thread between its two wake-ups.
template <class Receiver>
void expect_wait_for_ends_at_the_wake_up_that_finds_its_condition(Receiver& rx, std::chrono::milliseconds settle,
                                                                  const std::function<void()>& meanwhile = [] {}) {
    std::atomic<bool> condition{false};
    const ReceiverWaker waker = rx.waker();
    // Taken before the other thread starts sleeping, however late this one
    // gets to its wait.
    const auto start = std::chrono::steady_clock::now();
    std::thread other([&] {
        std::this_thread::sleep_for(settle);
        waker.wake();
        meanwhile();
        std::this_thread::sleep_for(settle);
        condition = true;
        waker.wake();
    });
    EXPECT_TRUE(rx.wait_for(std::chrono::seconds(60), [&] { return condition.load(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * settle);
    other.join();
}

}  // namespace qorv::testing_support
