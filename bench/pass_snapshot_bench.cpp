// The trader's monitor snapshot per pass of its run loop, per order: the
// clocks and rates every pass, the population statistics every 1000 orders
// (wealth, quantiles, the agent grid), the belief shapes and heatmaps every
// 10,000 ticks, for 200 and 10,000 agents. Once with the snapshot read by
// monitor threads (as every pass built it before, and as `--monitor` still
// has it built), once with nobody reading it (a run without `--monitor`).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "model/base_model.hpp"
#include "monitor/pass_snapshot.hpp"

namespace {

using namespace qorv::trader;

constexpr std::uint64_t ticks_per_order = 4;

void run(benchmark::State& state, bool read_by_monitor) {
    // The share check line every 100,000 orders is not what is measured.
    qorv::log::install(*qorv::log::parse_filter("warn"), false);
    TraderConfig config;
    config.general.agents = static_cast<std::uint64_t>(state.range(0));
    config.general.initial_currency = 10000.0;
    config.general.initial_stock_amount = 1;
    config.general.market_price = 5000.0;
    BaseModel model = new_base_model(config);
    model.snapshot = make_shared_snapshot(model.agent_count);
    model.snapshot->read_by_monitor = read_by_monitor;
    for (auto _ : state) {
        ++model.order_counter;
        model.sim_time += ticks_per_order;
        publish_pass_snapshot(model);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_pass_snapshot_read_by_monitor(benchmark::State& state) { run(state, true); }
void BM_pass_snapshot_unread(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_pass_snapshot_read_by_monitor)->ArgName("agents")->Arg(200)->Arg(10'000)->MinTime(1.0);
BENCHMARK(BM_pass_snapshot_unread)->ArgName("agents")->Arg(200)->Arg(10'000)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
