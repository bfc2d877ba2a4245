#include "shutdown_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <variant>

#include "engine/fake_io.hpp"
#include "zmq_gateway.hpp"

namespace qorv::engine {
namespace {

using testing::FakeIo;
using testing::FakeIoState;

struct Harness {
    std::shared_ptr<FakeIoState> state = std::make_shared<FakeIoState>();
    std::shared_ptr<std::atomic<bool>> requested = std::make_shared<std::atomic<bool>>(false);
    int stopped_calls = 0;
    StopOnSignalIo io{std::make_unique<FakeIo>(state), requested, [this] { ++stopped_calls; }};
};

TEST(StopOnSignalIo, passes_commands_and_replies_through_until_a_signal) {
    Harness h;
    h.state->commands.push_back(cmd::Pause{});
    auto command = h.io.try_recv_command();
    ASSERT_TRUE(command);
    EXPECT_TRUE(std::holds_alternative<cmd::Pause>(*command));
    EXPECT_TRUE(h.io.send_response(response::Ok{"Engine paused"}));
    EXPECT_EQ(h.state->responses.size(), 1u);
    EXPECT_EQ(h.stopped_calls, 0);
}

TEST(StopOnSignalIo, a_signal_becomes_a_stop_whose_reply_no_client_receives_then_ends) {
    Harness h;
    h.state->commands.push_back(cmd::GetStatus{});
    h.requested->store(true);

    auto command = h.io.try_recv_command();
    ASSERT_TRUE(command);
    EXPECT_TRUE(std::holds_alternative<cmd::Stop>(*command));
    EXPECT_TRUE(h.io.send_response(response::Ok{"Engine stopped"}));
    EXPECT_TRUE(h.state->responses.empty());
    EXPECT_EQ(h.stopped_calls, 0);

    EXPECT_FALSE(h.io.try_recv_command());
    EXPECT_EQ(h.stopped_calls, 1);
    // The client's waiting command is neither taken nor answered with the
    // Stop's reply.
    EXPECT_EQ(h.state->commands.size(), 1u);
}

TEST(StopOnSignalIo, orders_of_a_batching_transport_pass_in_order_whichever_receive_form_takes_them) {
    auto [gateway, ends] = ZmqGateway::create_channels();
    auto requested = std::make_shared<std::atomic<bool>>(false);
    StopOnSignalIo io{std::make_unique<ZmqGateway>(std::move(gateway)), requested, [] {}};
    for (std::uint64_t id = 1; id <= 5; ++id) {
        SubmitOrder order;
        order.order_id = id;
        ASSERT_TRUE(ends.order_sender.send(order));
    }
    auto id_of = [](const OrderInput& item) { return std::get<SubmitOrder>(item).order_id; };

    OrderInput* first = io.take_order();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(id_of(*first), 1u);
    std::vector<std::uint64_t> ahead;
    for (const OrderInput& item : io.upcoming_orders()) ahead.push_back(id_of(item));
    EXPECT_EQ(ahead, (std::vector<std::uint64_t>{2, 3, 4, 5}));
    EXPECT_EQ(io.order_queue_len(), 4u);

    EXPECT_EQ(id_of(*io.try_recv_order()), 2u);
    EXPECT_EQ(id_of(*io.take_order()), 3u);
    EXPECT_EQ(id_of(*io.recv_order_timeout(std::chrono::milliseconds(10))), 4u);
    EXPECT_EQ(id_of(*io.recv_order()), 5u);
    EXPECT_EQ(io.order_queue_len(), 0u);
    EXPECT_TRUE(io.upcoming_orders().empty());
    EXPECT_EQ(io.take_order(), nullptr);

    ASSERT_TRUE(ends.order_sender.send(BatchEnd{3}));
    EXPECT_EQ(io.try_recv_order(), OrderInput(BatchEnd{3}));
}

// The watcher only raises its flag: an engine asleep on its transport finds
// the signal's Stop within one look interval, however long it meant to sleep.
TEST(StopOnSignalIo, an_idle_sleep_ends_within_a_look_interval_of_a_signal) {
    auto [gateway, ends] = ZmqGateway::create_channels();
    auto requested = std::make_shared<std::atomic<bool>>(false);
    StopOnSignalIo io{std::make_unique<ZmqGateway>(std::move(gateway)), requested, [] {}};
    EXPECT_FALSE(io.wait_for_input(std::chrono::milliseconds(1)));

    std::jthread watcher([&requested] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        requested->store(true);
    });
    // A watcher that a busy machine starts late may raise its flag after a
    // look or two: each wait ends after one whole look, and the first after
    // the flag says so. The engine's loop waits the same way.
    const auto start = std::chrono::steady_clock::now();
    for (int looks = 1;; ++looks) {
        const auto look_start = std::chrono::steady_clock::now();
        if (io.wait_for_input(std::chrono::hours(1))) break;
        EXPECT_GE(std::chrono::steady_clock::now() - look_start, signal_stop_look) << "look " << looks;
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
            << "no wait ended with the signal's Stop in " << looks << " looks";
    }
    EXPECT_TRUE(requested->load());
    EXPECT_TRUE(io.await_input(std::chrono::microseconds(1)));
    auto command = io.try_recv_command();
    ASSERT_TRUE(command);
    EXPECT_TRUE(std::holds_alternative<cmd::Stop>(*command));
}

// The watcher waits for signals with no timeout of its own: only its owner's
// wake ends it, one sent the moment it starts included, and that wake ends
// neither the process nor the run.
TEST(ShutdownSignals, the_watcher_ends_with_its_owner_however_soon_it_goes) {
    for (int i = 0; i < 200; ++i) {
        const ShutdownSignals signals = ShutdownSignals::install();
        EXPECT_FALSE(signals.requested()->load()) << "install " << i;
    }
}

TEST(ShutdownSignals, a_signal_to_the_process_raises_the_flag) {
    const ShutdownSignals signals = ShutdownSignals::install();
    const auto requested = signals.requested();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    const auto start = std::chrono::steady_clock::now();
    while (!requested->load()) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
            << "the watcher did not take the SIGTERM sent to the process";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace
}  // namespace qorv::engine
