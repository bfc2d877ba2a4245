#pragma once
// What the engine benchmarks share: a count of heap allocations, the seeded
// mixed order flow over a pre-filled book, and an EngineIo that drops
// everything.
//
// This header REPLACES the global operator new and delete. A program may hold
// only one replacement, so include it from exactly one translation unit per
// executable. Each bench/*.cpp is an executable of its own, so each includes
// it once, directly; a second file linked into the same benchmark must not
// include it (the linker would report the operators defined twice).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json_fwd.hpp>

#include "common/platform.hpp"
#include "engine/engine.hpp"
#include "engine/engine_io.hpp"
#include "engine/matching.hpp"
#include "engine/order_book.hpp"

namespace qorv::bench {

// Every global operator new of the program since it started.
inline std::atomic<std::uint64_t> allocation_counter{0};

inline std::uint64_t allocations_so_far() { return allocation_counter.load(std::memory_order_relaxed); }

// The allocations of a timed loop from the meter's construction on, leaving
// out those of the resets the loop runs with the timer paused.
class AllocationMeter {
public:
    // Runs `reset` with the timer paused and its allocations not counted.
    template <class Reset>
    void untimed(benchmark::State& state, Reset&& reset) {
        state.PauseTiming();
        const std::uint64_t before = allocations_so_far();
        reset();
        paused_ += allocations_so_far() - before;
        state.ResumeTiming();
    }

    std::uint64_t counted() const { return allocations_so_far() - start_ - paused_; }

private:
    std::uint64_t start_ = allocations_so_far();
    std::uint64_t paused_ = 0;
};

}  // namespace qorv::bench

// Replacements may not be inline, which is why this header belongs to one
// translation unit per executable (see the top of the file).
// GCC flags free() in a replaced operator delete as a mismatch even though
// every pointer here comes from the malloc in the replaced operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    qorv::bench::allocation_counter.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The nothrow forms must be replaced too: the library frees what they return
// through the plain operator delete below, and under AddressSanitizer the
// sanitizer's own nothrow new would otherwise hand out memory that free()
// must not take (std::stable_sort's temporary buffer does exactly that).
// Going through the counted operator new is what the standard library's own
// nothrow new does, so the count stays the same.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ::operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
#pragma GCC diagnostic pop

namespace qorv::bench {

// Drops everything: the benchmark measures the engine thread alone. A
// benchmark that looks at what the engine sends, or feeds it, overrides
// those operations.
class NullIo : public engine::EngineIo {
public:
    std::optional<engine::OrderInput> try_recv_order() override { return std::nullopt; }
    std::optional<engine::OrderInput> recv_order() override { return std::nullopt; }
    std::optional<engine::OrderInput> recv_order_timeout(std::chrono::nanoseconds) override {
        return std::nullopt;
    }
    std::optional<engine::ControlCommand> try_recv_command() override { return std::nullopt; }
    bool send_feedback(std::span<const std::uint8_t>) override { return true; }
    bool send_monitor_update(engine::MonitorUpdate&&) override { return true; }
    bool send_response(engine::CommandResponse&&) override { return true; }
    void emit_feedback_document(const nlohmann::json&) override {}
    std::size_t order_queue_len() override { return 0; }
};

// An engine in tick mode (price scale 100) that sends per-order feedback of
// `content`, with a 5-level book, through `io`, over a book of five levels
// a side of 100 each around 100.00.
inline engine::Engine five_level_engine(std::unique_ptr<engine::EngineIo> io,
                                        std::vector<engine::LegacyContentFlag> content) {
    using engine::Side;
    engine::Config config;
    config.engine.mode = engine::EngineMode::Tick;
    config.matching.price_scale = 100;
    config.feedback.frequency = engine::LegacyFrequency::PerOrder;
    config.feedback.lob_depth = 5;
    config.feedback.content = std::move(content);
    engine::Engine engine = std::move(engine::Engine::create(config, std::move(io), system_platform())).value();
    std::uint64_t id = 1;
    for (std::int64_t k = 1; k <= 5; ++k) {
        engine.book.rest_order(Side::Buy, 10'000 - k, id, 0, id, 1, 100);
        ++id;
        engine.book.rest_order(Side::Sell, 10'000 + k, id, 0, id, 2, 100);
        ++id;
    }
    return engine;
}

// The mixed order flow: 60 % limits within ±20 ticks of the mid, 10 % market
// orders and 30 % cancels of live ids, against a book pre-filled to a given
// number of levels. The flow is generated once per book size by running it
// through a real book, so that every cancel names an order that is live at
// that moment; a benchmark replays it from a fresh copy of the pre-filled
// book. Cancels pick among the flow's own resting orders (recent order flow,
// as on a real exchange), so the pre-filled depth stays and the level count
// holds steady.
constexpr std::int64_t mid = 1'000'000;
constexpr std::size_t flow_length = std::size_t{1} << 17;
constexpr std::uint32_t prefill_orders_per_level = 4;
constexpr std::uint64_t flow_seed = 20240611;

// Level spacing: the 10-level book spreads its levels over the ±20-tick band
// so that limits inside the band land on the existing levels instead of
// quadrupling the level count.
inline std::int64_t spacing_for(std::int64_t levels) { return levels <= 40 ? 4 : 1; }

// `levels` levels around the mid, half bids and half asks, each with
// `prefill_orders_per_level` resting orders; ids count up from `next_id`.
inline engine::OrderBook prefilled_book(std::int64_t levels, std::uint64_t& next_id) {
    using engine::Side;
    engine::OrderBook book(100);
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
    engine::OrderBook start;
    std::vector<engine::IncomingOrder> flow;
    std::size_t levels_min = 0;  // book level count over the flow
    std::size_t levels_max = 0;
};

inline Workload make_workload(std::int64_t levels) {
    using engine::IncomingOrder;
    using engine::MatchEvent;
    using engine::MatchEventKind;
    using engine::Side;
    namespace order_kind = engine::order_kind;

    std::uint64_t next_id = 1;
    Workload w{prefilled_book(levels, next_id), {}, 0, 0};
    engine::OrderBook book = w.start;
    engine::MatchingState state;
    std::vector<MatchEvent> events;
    LiveSet live;
    std::mt19937_64 rng(flow_seed);
    auto roll = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    const std::int64_t step = spacing_for(levels);
    // Limits lie within ±20 ticks of the current mid, mostly on their own
    // side of it: a buy goes from 20 ticks below the mid to one step (or 3
    // ticks) above, so that some cross and most rest, and the flow neither
    // drains the book nor runs away from the pre-filled depth.
    const std::int64_t reach_across = step == 1 ? 3 : 1;
    w.levels_min = w.levels_max = book.bid_levels() + book.ask_levels();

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
            centre = mid + (centre - mid) / step * step;  // stay on the level grid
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
        const std::size_t now = book.bid_levels() + book.ask_levels();
        w.levels_min = std::min(w.levels_min, now);
        w.levels_max = std::max(w.levels_max, now);
    }
    return w;
}

}  // namespace qorv::bench
