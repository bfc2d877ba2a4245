// Order processing throughput: process_order_continuous (intent, matching,
// trade records, counters, pending feedback) on a seeded mixed order flow
// (60 % limits within ±20 ticks of the mid, 10 % market orders, 30 % cancels
// of live ids) against books pre-filled to 10, 1,000 and 10,000 levels.
// Reports orders per second (items_per_second) and heap allocations per
// order, counted by the global operator new of bench_support.hpp.
//
// The timed loop replays the flow (bench_support.hpp says how it is made) on
// an engine whose book starts from a copy of the pre-filled one. The engine's
// pending trade records and price updates are emptied (capacity kept) every
// few thousand orders, standing in for the feedback and monitoring
// consumers, which take them far more often.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "bench_support.hpp"
#include "common/platform.hpp"
#include "engine/engine.hpp"
#include "engine/order_processing.hpp"
#include "messages/monitor_update_message.hpp"

namespace {

using namespace qorv::engine;
using qorv::bench::make_workload;
using qorv::bench::NullIo;
using qorv::bench::Workload;

constexpr std::size_t drain_every = 4096;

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
    qorv::bench::AllocationMeter allocations;
    for (auto _ : state) {
        if (next == w.flow.size()) {
            allocations.untimed(state, [&] {
                engine.book = w.start;
                next = 0;
            });
        }
        if (next % drain_every == 0) drain_consumers(engine);
        const auto& events = process_order_continuous(engine, w.flow[next++]);
        benchmark::DoNotOptimize(events.data());
    }
    const std::uint64_t counted = allocations.counted();
    const double iterations = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_order"] = static_cast<double>(counted) / iterations;
    state.counters["trades_per_order"] = static_cast<double>(engine.total_trades - trades_before) / iterations;
    state.counters["levels_start"] = static_cast<double>(w.start.bid_levels() + w.start.ask_levels());
}

BENCHMARK(BM_process_order_continuous_mixed)->Arg(10)->Arg(1'000)->Arg(10'000)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
