#pragma once
// What an engine transport's idle watch and sleep must do, checked alike for
// every transport: an order or a command brought by another thread ends the
// sleep at once; without either it lasts its time-out, also once the order
// channel has been closed by its senders (a closed channel must not make an
// idle engine spin).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "engine/engine_io.hpp"

namespace qorv::engine::testing {

// A fresh transport and the hands of its other side.
struct TransportUnderTest {
    std::unique_ptr<EngineIo> io;
    std::function<void()> send_order;
    std::function<void()> send_command;
    // Drops every sender of the order channel.
    std::function<void()> close_orders;
};

inline void expect_idle_waits_end_for_input_only(const std::function<TransportUnderTest()>& make) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* what;
        bool brings_input;
        std::function<void(TransportUnderTest&)> other_side;
    };
    const Case cases[] = {
        {"an order", true, [](TransportUnderTest& t) { t.send_order(); }},
        {"a command", true, [](TransportUnderTest& t) { t.send_command(); }},
        {"nothing", false, [](TransportUnderTest&) {}},
        {"the order channel closed", false, [](TransportUnderTest& t) { t.close_orders(); }},
    };
    for (const Case& c : cases) {
        TransportUnderTest t = make();
        EXPECT_FALSE(t.io->await_input(200us)) << c.what << ": nothing there before the other side acts";

        const std::chrono::nanoseconds timeout = c.brings_input ? std::chrono::nanoseconds(60s) : 50ms;
        const Clock::time_point start = Clock::now();
        std::jthread other([&] {
            std::this_thread::sleep_for(20ms);  // the engine is asleep by now
            c.other_side(t);
        });
        EXPECT_EQ(t.io->wait_for_input(timeout), c.brings_input) << c.what;
        const Clock::duration slept = Clock::now() - start;
        if (c.brings_input) {
            EXPECT_LT(slept, 30s) << c.what << ": woken, not timed out";
        } else {
            EXPECT_GE(slept, timeout) << c.what << ": slept its time-out";
        }
        other.join();
        EXPECT_EQ(t.io->await_input(200us), c.brings_input) << c.what << ": the input is still there to take";
        EXPECT_EQ(t.io->wait_for_input(0ns), c.brings_input) << c.what;
    }
}

}  // namespace qorv::engine::testing
