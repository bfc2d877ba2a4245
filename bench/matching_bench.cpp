// Continuous matching throughput: OrderBook::apply_order on a seeded mixed
// order flow (60 % limits within ±20 ticks of the mid, 10 % market orders,
// 30 % cancels of live ids) against books pre-filled to 10, 1,000 and 10,000
// levels. Reports orders per second (items_per_second) and heap allocations
// per order, counted by the global operator new of bench_support.hpp.
//
// The timed loop replays the flow from a fresh copy of the pre-filled book
// (bench_support.hpp says how the flow is made).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench_support.hpp"
#include "engine/matching.hpp"
#include "engine/order_book.hpp"

namespace {

using namespace qorv::engine;
using qorv::bench::make_workload;
using qorv::bench::Workload;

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
    qorv::bench::AllocationMeter allocations;

    for (auto _ : state) {
        if (next == w.flow.size()) {
            allocations.untimed(state, [&] {
                book = w.start;
                next = 0;
            });
        }
        events.clear();
        book.apply_order(matching, w.flow[next++], events);
        events_seen += events.size();
        benchmark::DoNotOptimize(events.data());
    }
    const std::uint64_t counted = allocations.counted();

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
