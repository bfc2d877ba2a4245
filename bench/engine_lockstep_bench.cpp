// The engine's pass per order in the shape of a lock-step trader run: one
// order through the run loop (main_loop_pass), then its per-order feedback
// (full_lob and trades, 5 levels) encoded and handed to the transport, with
// recording on (config/recording.toml's [persistence]: the three Parquet
// writer threads writing into a temporary directory) or off. The engine is
// set up by the trader's own start-up commands (Reset, SetIntakeMode single,
// SetFeedbackFreq per_order, SetFeedbackContent full_lob and trades, Start).
//
// The orders are bench_support's mixed flow over a book of 10, 100 or 1,000
// levels, sent as the trader sends them (prices in price units, timestamps
// in ticks, 4 ticks apart as in the trader's runs). Reports orders per
// second, heap allocations per order (global operator new of
// bench_support.hpp, the writer threads' included) and feedback bytes per
// order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "engine/control.hpp"
#include "engine/engine.hpp"
#include "engine/run_loops.hpp"
#include "messages/monitor_update_message.hpp"

namespace {

using namespace qorv::engine;
using qorv::bench::make_workload;
using qorv::bench::Workload;

constexpr std::uint64_t ticks_per_order = 4;

// Hands out the flow one order per receive, as a trader in lock-step sends
// its next order only after the feedback to the last; counts the feedback.
class LockstepIo final : public qorv::bench::NullIo {
public:
    std::optional<OrderInput> try_recv_order() override {
        if (next >= orders.size()) return std::nullopt;
        SubmitOrder order = orders[next++];
        order.timestamp = (clock += ticks_per_order);
        return OrderInput{order};
    }
    bool send_feedback(std::span<const std::uint8_t> message) override {
        bytes += message.size();
        ++messages;
        return true;
    }

    std::vector<SubmitOrder> orders;
    std::size_t next = 0;
    std::uint64_t clock = 0;
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
};

// The flow as the trader's messages carry it.
std::vector<SubmitOrder> submitted(const Workload& w, std::uint32_t price_scale) {
    std::vector<SubmitOrder> out;
    out.reserve(w.flow.size());
    for (const IncomingOrder& o : w.flow) {
        SubmitOrder s{.order_id = o.order_id, .trader_id = o.trader_id, .stock_id = o.stock_id, .side = o.side,
                      .quantity = o.quantity};
        if (const auto* limit = std::get_if<order_kind::Limit>(&o.kind)) {
            s.price = ticks_to_price(limit->price, price_scale);
        } else if (std::holds_alternative<order_kind::Market>(o.kind)) {
            s.market_limit = MarketLimit::Market;
        } else {
            s.order_type_code = order_type_cancel;
        }
        out.push_back(s);
    }
    return out;
}

Config lockstep_config(bool recording, const std::filesystem::path& data_dir) {
    Config config;
    config.engine.mode = EngineMode::Tick;
    config.matching.price_scale = 100;
    config.feedback.lob_depth = 5;
    config.monitor.enabled = true;
    PersistenceConfig& p = config.persistence;
    p.enabled = recording;
    p.data_dir = data_dir.string();
    p.trade_intents.enabled = p.lob_snapshots.enabled = p.trade_records.enabled = true;
    return config;
}

void start_as_the_trader_does(Engine& engine) {
    for (ControlCommand command :
         {ControlCommand{cmd::Reset{}}, ControlCommand{cmd::SetIntakeMode{"single"}},
          ControlCommand{cmd::SetFeedbackFreq{"per_order"}},
          ControlCommand{cmd::SetFeedbackContent{TextList{"full_lob", "trades"}}}, ControlCommand{cmd::Start{}}}) {
        handle_control_command(engine, std::move(command));
    }
}

void BM_engine_lockstep_pass(benchmark::State& state) {
    // The engine's info lines (a clock line at every thousandth trade) would
    // time the terminal; the programs log to a file or a pipe.
    qorv::log::install(*qorv::log::parse_filter("warn"), false);
    const std::int64_t levels = state.range(0);
    const bool recording = state.range(1) != 0;
    const Workload w = make_workload(levels);
    const std::filesystem::path data_dir =
        std::filesystem::temp_directory_path() / ("qorv-lockstep-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data_dir);

    auto owned = std::make_unique<LockstepIo>();
    LockstepIo* io = owned.get();
    io->orders = submitted(w, 100);
    auto created = Engine::create(lockstep_config(recording, data_dir), std::move(owned), qorv::system_platform());
    std::optional<Engine> engine(std::move(created).value());
    start_as_the_trader_does(*engine);
    if (recording && !persistence_run_open(*engine)) {
        state.SkipWithError("the recording did not start");
        return;
    }
    auto restart_flow = [&] {
        engine->book = w.start;
        io->next = 0;
    };
    // One full pass first, so that the book, the buffers and the pending
    // lists have grown to their working size.
    restart_flow();
    while (io->next < io->orders.size()) main_loop_pass(*engine);
    restart_flow();

    const std::uint64_t messages_before = io->messages;
    const std::uint64_t bytes_before = io->bytes;
    qorv::bench::AllocationMeter allocations;
    for (auto _ : state) {
        if (io->next == io->orders.size()) allocations.untimed(state, restart_flow);
        main_loop_pass(*engine);
    }
    const double iterations = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_order"] = static_cast<double>(allocations.counted()) / iterations;
    state.counters["feedback_per_order"] = static_cast<double>(io->messages - messages_before) / iterations;
    const std::uint64_t messages = std::max<std::uint64_t>(1, io->messages - messages_before);
    state.counters["bytes_per_feedback"] = static_cast<double>(io->bytes - bytes_before) / static_cast<double>(messages);
    handle_control_command(*engine, cmd::Stop{});
    engine.reset();
    std::filesystem::remove_all(data_dir);
}

BENCHMARK(BM_engine_lockstep_pass)
    ->ArgNames({"levels", "recording"})
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({10, 0})
    ->Args({100, 0})
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
