// Order processing throughput: process_order_continuous (intent, matching,
// trade records, counters, pending feedback) on a seeded mixed order flow
// (60 % limits within ±20 ticks of the mid, 10 % market orders, 30 % cancels
// of live ids) against books pre-filled to 10, 1,000 and 10,000 levels.
// Reports orders per second (items_per_second) and heap allocations per
// order, counted by the global operator new below.
//
// The flow is generated once per book size by running it through a real
// book, so that every cancel names an order that is live at that moment;
// the timed loop replays it on an engine whose book starts from a copy of
// the pre-filled one. The engine's pending trade records and price updates
// are emptied (capacity kept) every few thousand orders, standing in for the
// feedback and monitoring consumers, which take them far more often.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/platform.hpp"
#include "engine/engine.hpp"
#include "engine/order_processing.hpp"
#include "messages/monitor_update_message.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qorv::engine;

constexpr std::int64_t mid = 1'000'000;
constexpr std::size_t flow_length = std::size_t{1} << 17;
constexpr std::size_t drain_every = 4096;
constexpr std::uint32_t prefill_orders_per_level = 4;

// Drops everything: the benchmark measures the engine thread alone.
class NullIo final : public EngineIo {
public:
    std::optional<OrderInput> try_recv_order() override { return std::nullopt; }
    std::optional<OrderInput> recv_order() override { return std::nullopt; }
    std::optional<OrderInput> recv_order_timeout(std::chrono::nanoseconds) override { return std::nullopt; }
    std::optional<ControlCommand> try_recv_command() override { return std::nullopt; }
    bool send_feedback(FeedbackMessage&&) override { return true; }
    bool send_monitor_update(MonitorUpdate&&) override { return true; }
    bool send_response(CommandResponse&&) override { return true; }
    void emit_feedback_document(const nlohmann::json&) override {}
    std::size_t order_queue_len() override { return 0; }
};

// The 10-level book spreads its levels over the ±20-tick band so that limits
// inside the band land on existing levels instead of multiplying them.
std::int64_t spacing_for(std::int64_t levels) { return levels <= 40 ? 4 : 1; }

OrderBook prefilled_book(std::int64_t levels, std::uint64_t& next_id) {
    OrderBook book(100);
    const std::int64_t step = spacing_for(levels);
    for (std::int64_t k = 1; k <= levels / 2; ++k) {
        for (std::uint32_t i = 0; i < prefill_orders_per_level; ++i) {
            book.rest_order(Side::Buy, mid - k * step, next_id, 0, next_id, 1, 50);
            ++next_id;
            book.rest_order(Side::Sell, mid + k * step, next_id, 0, next_id, 2, 50);
            ++next_id;
        }
    }
    return book;
}

// Live orders of the flow, with O(1) random pick and removal.
class LiveSet {
public:
    void add(std::uint64_t id) {
        position_[id] = ids_.size();
        ids_.push_back(id);
    }
    void remove(std::uint64_t id) {
        const auto it = position_.find(id);
        if (it == position_.end()) return;
        const std::size_t at = it->second;
        position_.erase(it);
        if (at + 1 != ids_.size()) {
            ids_[at] = ids_.back();
            position_[ids_[at]] = at;
        }
        ids_.pop_back();
    }
    bool empty() const { return ids_.empty(); }
    std::uint64_t pick(std::mt19937_64& rng) const {
        return ids_[std::uniform_int_distribution<std::size_t>(0, ids_.size() - 1)(rng)];
    }

private:
    std::vector<std::uint64_t> ids_;
    std::unordered_map<std::uint64_t, std::size_t> position_;
};

struct Workload {
    OrderBook start;
    std::vector<IncomingOrder> flow;
};

Workload make_workload(std::int64_t levels) {
    std::uint64_t next_id = 1;
    Workload w{prefilled_book(levels, next_id), {}};
    OrderBook book = w.start;
    MatchingState state;
    std::vector<MatchEvent> events;
    LiveSet live;
    std::mt19937_64 rng(20240611);
    auto roll = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    const std::int64_t step = spacing_for(levels);
    // Limits mostly on their own side of the mid, some a little across it,
    // so that some cross and most rest and the depth stays in place.
    const std::int64_t reach_across = step == 1 ? 3 : 1;
    w.flow.reserve(flow_length);
    for (std::size_t i = 0; i < flow_length; ++i) {
        IncomingOrder order{.order_id = next_id++,
                            .timestamp = i,
                            .sequence = i + 1,
                            .trader_id = static_cast<std::uint32_t>(roll(1, 1000)),
                            .quantity = static_cast<std::uint32_t>(roll(1, 100)),
                            .stock_id = 0,
                            .side = roll(0, 1) ? Side::Buy : Side::Sell};
        const std::int64_t kind = roll(0, 99);
        if (kind < 30 && !live.empty()) {
            const std::uint64_t target = live.pick(rng);
            order.kind = order_kind::Cancel{target};
            order.order_id = target;
        } else if (kind < 40) {
            order.kind = order_kind::Market{};
        } else {
            const auto bid = book.best_bid();
            const auto ask = book.best_ask();
            std::int64_t centre = mid;
            if (bid && ask) centre = (*bid + *ask) / 2;
            centre = mid + (centre - mid) / step * step;
            const std::int64_t away = step * roll(-reach_across, 20 / step);
            order.kind = order_kind::Limit{order.side == Side::Buy ? centre - away : centre + away};
        }
        events.clear();
        book.apply_order(state, order, events);
        for (const MatchEvent& e : events) {
            if (e.kind == MatchEventKind::Rested) live.add(e.order_id);
            if (e.is_fill() && e.resting_filled) live.remove(e.resting_order_id);
            if (e.kind == MatchEventKind::CancelSuccess) live.remove(e.resting_order_id);
        }
        w.flow.push_back(order);
    }
    return w;
}

qorv::engine::Config bench_config() {
    qorv::engine::Config config;
    config.engine.mode = EngineMode::Tick;
    config.matching.price_scale = 100;
    config.feedback.frequency = LegacyFrequency::PerOrder;
    config.feedback.content = {LegacyContentFlag::Trades};
    return config;
}

void drain_consumers(Engine& engine) {
    engine.pending_feedback_trades.clear();
    engine.price_updates.clear();
}

void BM_process_order_continuous_mixed(benchmark::State& state) {
    const std::int64_t levels = state.range(0);
    const Workload w = make_workload(levels);
    auto created = Engine::create(bench_config(), std::make_unique<NullIo>(), qorv::system_platform());
    Engine engine = std::move(created).value();
    engine.book = w.start;

    // One full pass first, so that the book's pool and index, the event
    // buffer and the pending lists have grown to their working size.
    for (std::size_t i = 0; i < w.flow.size(); ++i) {
        process_order_continuous(engine, w.flow[i]);
        if (i % drain_every == 0) drain_consumers(engine);
    }
    engine.book = w.start;
    drain_consumers(engine);

    std::size_t next = 0;
    std::uint64_t trades_before = engine.total_trades;
    const std::uint64_t allocations_before = allocations.load(std::memory_order_relaxed);
    std::uint64_t paused_allocations = 0;
    for (auto _ : state) {
        if (next == w.flow.size()) {
            state.PauseTiming();
            const std::uint64_t before = allocations.load(std::memory_order_relaxed);
            engine.book = w.start;
            next = 0;
            paused_allocations += allocations.load(std::memory_order_relaxed) - before;
            state.ResumeTiming();
        }
        if (next % drain_every == 0) drain_consumers(engine);
        const auto& events = process_order_continuous(engine, w.flow[next++]);
        benchmark::DoNotOptimize(events.data());
    }
    const std::uint64_t counted =
        allocations.load(std::memory_order_relaxed) - allocations_before - paused_allocations;
    const double iterations = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_order"] = static_cast<double>(counted) / iterations;
    state.counters["trades_per_order"] = static_cast<double>(engine.total_trades - trades_before) / iterations;
    state.counters["levels_start"] = static_cast<double>(w.start.bid_levels() + w.start.ask_levels());
}

BENCHMARK(BM_process_order_continuous_mixed)->Arg(10)->Arg(1'000)->Arg(10'000)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
