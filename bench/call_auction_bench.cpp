// Cost of the call auction: taking one order into a large pool with the
// indicative recomputed (display collection), the recompute on its own, and
// the uncross of a whole pool into the book.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "call_auction.hpp"
#include "common/platform.hpp"
#include "engine/engine.hpp"

namespace qorv::engine {
namespace {

using qorv::bench::NullIo;

Engine make_engine(VirtualPlatform& platform) {
    Config config;
    config.engine.mode = EngineMode::Schedule;
    config.matching.price_scale = 100;
    config.feedback.frequency = LegacyFrequency::OnDemand;
    auto engine = Engine::create(config, std::make_unique<NullIo>(), platform);
    return std::move(engine.value());
}

// Prices around 100.00 in a band of `band` ticks: a narrow band means many
// orders per price, a band as wide as the pool means nearly all distinct.
SubmitOrder random_order(std::mt19937_64& rng, std::uint64_t id, std::int64_t band) {
    SubmitOrder order;
    order.order_id = id;
    order.trader_id = static_cast<std::uint32_t>(id % 1000);
    order.side = rng() % 2 == 0 ? Side::Buy : Side::Sell;
    const std::int64_t offset = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(band)) - band / 2;
    // Buys lean high and sells low so that the two sides overlap.
    const std::int64_t lean = order.side == Side::Buy ? band / 10 : -band / 10;
    order.price = static_cast<double>(10000 + offset + lean) / 100.0;
    order.quantity = 1 + static_cast<std::uint32_t>(rng() % 100);
    return order;
}

void fill_pool(Engine& engine, std::mt19937_64& rng, std::size_t entries, std::int64_t band) {
    engine.pool.clear();
    engine.pool_depth.clear();
    engine.rule = rule::PoolCollect{false, true};
    for (std::size_t i = 0; i < entries; ++i) {
        pool_intake(engine, random_order(rng, i + 1, band), 1);
    }
}

// Arguments: pool entries, price band in ticks.
void BM_pool_intake_with_indicative(benchmark::State& state) {
    VirtualPlatform platform;
    Engine engine = make_engine(platform);
    std::mt19937_64 rng(7);
    const auto entries = static_cast<std::size_t>(state.range(0));
    const std::int64_t band = state.range(1);
    // The pool is refilled whenever it has grown by a tenth, so every
    // measured intake meets a pool of entries to 1.1 × entries.
    const std::size_t limit = entries + entries / 10;
    fill_pool(engine, rng, entries, band);
    engine.rule = rule::PoolCollect{true, false};
    std::uint64_t id = entries + 1;
    for (auto _ : state) {
        pool_intake(engine, random_order(rng, id++, band), 2);
        benchmark::DoNotOptimize(engine.current_indicative);
        if (engine.pool.size() >= limit) {
            state.PauseTiming();
            fill_pool(engine, rng, entries, band);
            engine.rule = rule::PoolCollect{true, false};
            engine.pending_rejections.clear();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_pool_intake_with_indicative)
    ->ArgsProduct({{1'000, 10'000, 50'000}, {1'000, 1'000'000}})
    ->Unit(benchmark::kMicrosecond);

void BM_indicative_recompute(benchmark::State& state) {
    VirtualPlatform platform;
    Engine engine = make_engine(platform);
    std::mt19937_64 rng(7);
    fill_pool(engine, rng, static_cast<std::size_t>(state.range(0)), state.range(1));
    for (auto _ : state) {
        compute_indicative(engine, 2);
        benchmark::DoNotOptimize(engine.current_indicative);
    }
}
BENCHMARK(BM_indicative_recompute)
    ->ArgsProduct({{1'000, 10'000, 50'000}, {1'000, 1'000'000}})
    ->Unit(benchmark::kMicrosecond);

// The whole uncross: price discovery, fills with their records, and the
// release of every remainder into an empty book.
void BM_uncross(benchmark::State& state) {
    VirtualPlatform platform;
    Engine engine = make_engine(platform);
    std::mt19937_64 rng(7);
    const auto entries = static_cast<std::size_t>(state.range(0));
    std::uint64_t fills = 0;
    for (auto _ : state) {
        state.PauseTiming();
        engine.book.clear();
        engine.price_updates.clear();
        engine.pending_feedback_trades.clear();
        fill_pool(engine, rng, entries, state.range(1));
        const std::uint64_t before = engine.auction_trade_counter;
        state.ResumeTiming();
        uncross(engine, 3);
        fills += engine.auction_trade_counter - before;
    }
    state.counters["fills"] = benchmark::Counter(static_cast<double>(fills), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_uncross)->Args({100'000, 1'000})->Args({100'000, 1'000'000})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorv::engine

BENCHMARK_MAIN();
