#pragma once
// A stand-in transport for driving the engine in-process: tests queue orders
// and commands, and read back everything the engine sent.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/engine_io.hpp"
#include "engine/order_processing.hpp"
#include "messages/command_response.hpp"
#include "../messages/feedback_decoder.hpp"
#include "messages/monitor_update_message.hpp"

namespace qorv::engine::testing {

// Shared between the test and the FakeIo the engine owns.
struct FakeIoState {
    std::deque<OrderInput> orders;
    std::deque<ControlCommand> commands;

    // Every feedback message sent, as bytes and read back.
    std::vector<std::vector<std::uint8_t>> feedback_bytes;
    std::vector<FeedbackMessage> feedback;
    std::vector<MonitorUpdate> monitor_updates;
    std::vector<CommandResponse> responses;
    std::vector<nlohmann::json> documents;

    // When set, feedback beyond this many queued messages is dropped, as a
    // full channel would.
    std::optional<std::size_t> feedback_capacity;

    // When set, upcoming_orders shows up to this many of the queued orders,
    // as a transport holding a batch would.
    std::size_t look_ahead = 0;
    std::size_t upcoming_orders_calls = 0;

    std::size_t try_recv_order_calls = 0;
    // Runs after every try_recv_order, so a test can play a producer that
    // keeps adding orders while the engine reads.
    std::function<void(FakeIoState&)> on_try_recv_order;
    std::size_t try_recv_command_calls = 0;

    // What await_input reports: that input came while the idle engine
    // watched for it, or (the default) that nothing came. Every watch's
    // limit is kept.
    bool input_arrives_while_awaited = false;
    std::vector<std::chrono::nanoseconds> watches;

    // Every time-out the engine slept with in wait_for_input (a sleep that
    // finds input queued takes none). `on_wait` plays the sleep: TestEngine
    // moves its virtual clock by the time-out; a test may bring input
    // instead. The sleep reports input when some is queued afterwards.
    std::vector<std::chrono::nanoseconds> waits;
    std::function<void(FakeIoState&, std::chrono::nanoseconds)> on_wait;
};

class FakeIo final : public EngineIo {
public:
    explicit FakeIo(std::shared_ptr<FakeIoState> state) : state_(std::move(state)) {}

    std::optional<OrderInput> try_recv_order() override {
        ++state_->try_recv_order_calls;
        auto item = pop(state_->orders);
        if (state_->on_try_recv_order) state_->on_try_recv_order(*state_);
        return item;
    }
    std::optional<OrderInput> recv_order() override { return pop(state_->orders); }
    std::optional<OrderInput> recv_order_timeout(std::chrono::nanoseconds) override { return pop(state_->orders); }
    std::optional<ControlCommand> try_recv_command() override {
        ++state_->try_recv_command_calls;
        return pop(state_->commands);
    }
    bool send_feedback(std::span<const std::uint8_t> message) override {
        if (state_->feedback_capacity && state_->feedback.size() >= *state_->feedback_capacity) return false;
        state_->feedback_bytes.emplace_back(message.begin(), message.end());
        state_->feedback.push_back(decode_feedback(message));
        return true;
    }
    bool send_monitor_update(MonitorUpdate&& update) override {
        state_->monitor_updates.push_back(std::move(update));
        return true;
    }
    bool send_response(CommandResponse&& response) override {
        state_->responses.push_back(std::move(response));
        return true;
    }
    void emit_feedback_document(const nlohmann::json& document) override { state_->documents.push_back(document); }
    std::size_t order_queue_len() override { return state_->orders.size(); }
    bool await_input(std::chrono::nanoseconds limit) override {
        state_->watches.push_back(limit);
        return state_->input_arrives_while_awaited;
    }
    bool wait_for_input(std::chrono::nanoseconds timeout) override {
        if (input_queued()) return true;
        state_->waits.push_back(timeout);
        if (state_->on_wait) state_->on_wait(*state_, timeout);
        return input_queued();
    }
    std::span<const OrderInput> upcoming_orders() override {
        ++state_->upcoming_orders_calls;
        const std::size_t shown = std::min(state_->look_ahead, state_->orders.size());
        upcoming_.assign(state_->orders.begin(), state_->orders.begin() + static_cast<std::ptrdiff_t>(shown));
        return upcoming_;
    }

private:
    bool input_queued() const { return !state_->orders.empty() || !state_->commands.empty(); }

    template <class T>
    static std::optional<T> pop(std::deque<T>& queue) {
        if (queue.empty()) return std::nullopt;
        T item = std::move(queue.front());
        queue.pop_front();
        return item;
    }

    std::shared_ptr<FakeIoState> state_;
    std::vector<OrderInput> upcoming_;
};

// A tick-mode configuration: price scale 100, per_order feedback with every
// content flag off, monitoring on at 100 ms.
inline Config tick_config() {
    Config config;
    config.engine.mode = EngineMode::Tick;
    config.engine.stocks = {"QRV"};
    config.matching.price_mode = PriceMode::Passive;
    config.matching.price_scale = 100;
    config.feedback.frequency = LegacyFrequency::PerOrder;
    config.monitor.enabled = true;
    config.monitor.publish_interval_ms = 100;
    return config;
}

// An engine on a fake transport and a virtual clock. Holds the platform the
// engine points at, so it is neither copied nor moved.
struct TestEngine {
    explicit TestEngine(const Config& config = tick_config())
        : io(std::make_shared<FakeIoState>()),
          engine(build(config, io, platform)) {
        io->on_wait = [clock = &platform](FakeIoState&, std::chrono::nanoseconds timeout) { clock->advance(timeout); };
    }
    TestEngine(const TestEngine&) = delete;
    TestEngine& operator=(const TestEngine&) = delete;

    VirtualPlatform platform;
    std::shared_ptr<FakeIoState> io;
    Engine engine;

private:
    static Engine build(const Config& config, const std::shared_ptr<FakeIoState>& state, Platform& platform) {
        auto created = Engine::create(config, std::make_unique<FakeIo>(state), platform);
        if (!created) throw std::runtime_error("engine construction failed: " + created.error());
        return std::move(created).value();
    }
};

inline SubmitOrder limit_order(std::uint64_t order_id, Side side, double price, std::uint32_t quantity,
                               std::uint64_t timestamp = 0, std::uint32_t trader_id = 7) {
    SubmitOrder order;
    order.order_id = order_id;
    order.trader_id = trader_id;
    order.side = side;
    order.market_limit = MarketLimit::Limit;
    order.price = price;
    order.quantity = quantity;
    order.timestamp = timestamp;
    return order;
}

inline SubmitOrder market_order(std::uint64_t order_id, Side side, std::uint32_t quantity,
                                std::uint64_t timestamp = 0, std::uint32_t trader_id = 7) {
    SubmitOrder order = limit_order(order_id, side, 0.0, quantity, timestamp, trader_id);
    order.market_limit = MarketLimit::Market;
    return order;
}

inline SubmitOrder cancel_order(std::uint64_t order_id, Side side, std::uint64_t timestamp = 0,
                                std::uint32_t trader_id = 7) {
    SubmitOrder order = limit_order(order_id, side, 0.0, 0, timestamp, trader_id);
    order.order_type_code = order_type_cancel;
    return order;
}

// Hands an order to continuous processing as the run loop does under the
// Continuous rule: next sequence number, stamped with the engine time.
inline const std::vector<MatchEvent>& process(Engine& engine, const SubmitOrder& order) {
    const std::uint64_t sequence = ++engine.book.sequence;
    return process_order_continuous(engine, incoming_from_submit(order, engine.price_scale, engine.now_us(), sequence));
}

}  // namespace qorv::engine::testing
