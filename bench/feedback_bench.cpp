// Typed feedback cost per message under the per_order frequency: the
// trigger and the encoding of one message (5-level book, best prices, the
// order's trade record, statistics) straight from the book and the pending
// records into the engine's reused buffer. Reports messages per second,
// bytes per message and heap allocations per message (global operator new
// counter of bench_support.hpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "engine/engine.hpp"
#include "engine/feedback.hpp"
#include "messages/monitor_update_message.hpp"

namespace {

using namespace qorv::engine;

// Counts the encoded messages and their bytes and drops them.
class EncodingIo final : public qorv::bench::NullIo {
public:
    bool send_feedback(std::span<const std::uint8_t> message) override {
        bytes += message.size();
        ++messages;
        return true;
    }

    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
};

// One processed order's worth of pending content, then the trigger.
void run(benchmark::State& state, std::vector<LegacyContentFlag> content) {
    auto owned = std::make_unique<EncodingIo>();
    EncodingIo* io = owned.get();
    Engine engine = qorv::bench::five_level_engine(std::move(owned), std::move(content));
    const TradeRecordRow trade{1, 1, 0, 100.01, 10, 3, 4, 11, 12, 0, 1, 5000};
    std::uint64_t now = 1;

    qorv::bench::AllocationMeter allocations;
    for (auto _ : state) {
        push_feedback_trade(engine, trade);
        ++engine.orders_since_feedback;
        check_feedback_trigger(engine, ++now);
    }
    const std::uint64_t counted = allocations.counted();
    const double messages = static_cast<double>(std::max<std::uint64_t>(1, io->messages));
    state.SetItemsProcessed(static_cast<std::int64_t>(io->messages));
    state.counters["bytes_per_message"] = static_cast<double>(io->bytes) / messages;
    state.counters["allocs_per_message"] = static_cast<double>(counted) / messages;
}

void BM_feedback_per_order_full_lob_trades(benchmark::State& state) {
    run(state, {LegacyContentFlag::FullLob, LegacyContentFlag::Trades});
}

void BM_feedback_per_order_all_content(benchmark::State& state) {
    run(state, {LegacyContentFlag::FullLob, LegacyContentFlag::LobDelta, LegacyContentFlag::Trades,
                LegacyContentFlag::BestPrices, LegacyContentFlag::Stats});
}

BENCHMARK(BM_feedback_per_order_full_lob_trades)->MinTime(1.0);
BENCHMARK(BM_feedback_per_order_all_content)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
