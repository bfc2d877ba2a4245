// Continuous matching throughput: OrderBook::apply_order on a seeded mixed
// order flow (60 % limits within ±20 ticks of the mid, 10 % market orders,
// 30 % cancels of live ids) against books pre-filled to 10, 1,000 and 10,000
// levels. Reports orders per second (items_per_second) and heap allocations
// per order, counted by the global operator new below.
//
// The flow is generated once per book size by running it through a real
// book, so that every cancel names an order that is live at that moment;
// the timed loop replays it from a fresh copy of the pre-filled book. Cancels
// pick among the flow's own resting orders (recent order flow, as on a real
// exchange), so the pre-filled depth stays and the level count holds steady.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "engine/matching.hpp"
#include "engine/order_book.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// GCC flags free() in a replaced operator delete as a mismatch even though
// every pointer here comes from the malloc in the replaced operator new.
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
constexpr std::uint32_t prefill_orders_per_level = 4;

// Level spacing: the 10-level book spreads its levels over the ±20-tick band
// so that limits inside the band land on the existing levels instead of
// quadrupling the level count.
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
    std::size_t levels_min = 0;  // book level count over the flow
    std::size_t levels_max = 0;
};

Workload make_workload(std::int64_t levels) {
    std::uint64_t next_id = 1;
    Workload w{prefilled_book(levels, next_id), {}, 0, 0};
    OrderBook book = w.start;
    MatchingState state;
    std::vector<MatchEvent> events;
    LiveSet live;
    std::mt19937_64 rng(20240611);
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

void BM_apply_order_mixed(benchmark::State& state) {
    const std::int64_t levels = state.range(0);
    const Workload w = make_workload(levels);
    OrderBook book = w.start;
    MatchingState matching;
    std::vector<MatchEvent> events;
    events.reserve(1024);
    std::size_t next = 0;
    std::uint64_t events_seen = 0;

    // One full pass first, so that the pool, index and event buffer have
    // grown to their working size before counting starts.
    for (const IncomingOrder& order : w.flow) {
        events.clear();
        book.apply_order(matching, order, events);
    }
    book = w.start;
    const std::uint64_t allocations_before = allocations.load(std::memory_order_relaxed);
    std::uint64_t paused_allocations = 0;

    for (auto _ : state) {
        if (next == w.flow.size()) {
            state.PauseTiming();
            const std::uint64_t before = allocations.load(std::memory_order_relaxed);
            book = w.start;
            next = 0;
            paused_allocations += allocations.load(std::memory_order_relaxed) - before;
            state.ResumeTiming();
        }
        events.clear();
        book.apply_order(matching, w.flow[next++], events);
        events_seen += events.size();
        benchmark::DoNotOptimize(events.data());
    }
    const std::uint64_t counted =
        allocations.load(std::memory_order_relaxed) - allocations_before - paused_allocations;

    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["allocs_per_order"] =
        static_cast<double>(counted) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["events_per_order"] =
        static_cast<double>(events_seen) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["levels_start"] = static_cast<double>(w.start.bid_levels() + w.start.ask_levels());
    state.counters["levels_min"] = static_cast<double>(w.levels_min);
    state.counters["levels_max"] = static_cast<double>(w.levels_max);
}

BENCHMARK(BM_apply_order_mixed)->Arg(10)->Arg(1'000)->Arg(10'000)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
