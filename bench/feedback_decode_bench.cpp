// The trader's decoding of one feedback frame as the engine sends it under
// the trader's own settings (per_order, full_lob + trades, a 5-level book):
// the one-pass decoder beside the decoder it replaced, which checked each
// frame whole before reading it a second time. The frames are encoded by
// the engine's own feedback encoder, with 1 and with 8 trade records.
// Reports frames per second and heap allocations per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "../trader/tests/data_interface/feedback_decoder_reference.hpp"
#include "bench_support.hpp"
#include "data_interface/feedback_decoder.hpp"
#include "engine/engine.hpp"
#include "engine/feedback.hpp"

namespace {

using namespace qorv::engine;
using qorv::trader::FeedbackFrame;

// Keeps the last message the engine sent.
class KeepingIo final : public qorv::bench::NullIo {
public:
    bool send_feedback(std::span<const std::uint8_t> message) override {
        last.assign(message.begin(), message.end());
        return true;
    }

    std::vector<std::uint8_t> last;
};

std::vector<std::uint8_t> engine_frame(std::size_t trades) {
    auto owned = std::make_unique<KeepingIo>();
    KeepingIo* io = owned.get();
    Engine engine =
        qorv::bench::five_level_engine(std::move(owned), {LegacyContentFlag::FullLob, LegacyContentFlag::Trades});
    for (std::size_t t = 0; t < trades; ++t) {
        push_feedback_trade(engine, TradeRecordRow{1000 + t, 500 + t, 0, 100.01, 10, 3, 4, 11 + t, 12 + t, 0, 1,
                                                   5000 + t});
    }
    ++engine.orders_since_feedback;
    check_feedback_trigger(engine, 1);
    return io->last;
}

template <class Decode>
void run(benchmark::State& state, Decode decode) {
    const std::vector<std::uint8_t> frame = engine_frame(static_cast<std::size_t>(state.range(0)));
    FeedbackFrame out;
    if (!decode(frame, out) || !out.has_book || out.trades.size() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("the engine's frame did not decode as expected");
        return;
    }
    qorv::bench::AllocationMeter allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode(frame, out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_frame"] = static_cast<double>(frame.size());
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations.counted()) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

void BM_decode_feedback_one_pass(benchmark::State& state) {
    run(state, [](const std::vector<std::uint8_t>& frame, FeedbackFrame& out) {
        return qorv::trader::decode_feedback(frame, out).has_value();
    });
}

void BM_decode_feedback_checked_then_read(benchmark::State& state) {
    run(state, [](const std::vector<std::uint8_t>& frame, FeedbackFrame& out) {
        return qorv::trader::reference::decode_feedback_checked_then_read(frame, out).has_value();
    });
}

BENCHMARK(BM_decode_feedback_checked_then_read)->Arg(1)->Arg(8)->MinTime(1.0);
BENCHMARK(BM_decode_feedback_one_pass)->Arg(1)->Arg(8)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
