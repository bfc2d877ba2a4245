// Speed and memory of the trader population without an engine: the
// scheduler's advance with every decision it triggers, as the no-engine loop
// runs them, for populations from 200 to 32,768 agents (one share each, the
// configuration's defaults otherwise).
//
// Each timed iteration is one pass: one advance of the scheduler and the
// decision step on every event it returns, taken from the back. The
// population first runs past the quiet start (the first buy and review
// timers are spread over holding_time_min ticks) so the figures are those of
// the steady state. Reported: decisions (agent steps) per second, scheduler
// events per second, advances per second, heap allocations per decision, and
// the heap bytes per agent of the built model and of the model after the
// warm-up.
//
// The state encoding per pass, over the market windows a run of that
// population keeps: the fills of a lock-step run (about 0.29 fills and 4.3
// ticks a pass at 200 agents, 0.30 fills and 0.094 ticks at 10,000, measured
// from seeded runs) fed through the feedback settlement with a book of 25
// levels a side. `state_encoding` times the encoding alone on the windows
// the stream has filled; `feedback_and_encoding` times a whole pass's
// settlement of one frame and its encoding, where the windows move. Both
// build on what every build of the trader has, so the file builds against
// an older tree for a before-and-after in one run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <vector>

#include "bench_support.hpp"
#include "agents/actions.hpp"
#include "model/base_model.hpp"
#include "model/settlement.hpp"

namespace {

using namespace qorv::trader;

TraderConfig population(std::uint64_t agents) {
    TraderConfig c;
    c.general.agents = agents;
    c.general.seconds = 10.0;
    c.general.initial_currency = 10000.0;
    c.general.initial_stock_amount = 1;
    c.general.market_price = 5000.0;
    c.engine.host = "127.0.0.1";
    return c;
}

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void run_until(BaseModel& model, std::uint64_t tick, DecisionRng& rng, std::vector<SchedulerEvent>& events) {
    while (model.sim_time < tick) {
        next_event_and_advance(model, events);
        while (!events.empty()) {
            const SchedulerEvent e = events.back();
            events.pop_back();
            benchmark::DoNotOptimize(agent_step(model, e, rng));
        }
    }
}

void no_engine_pass(benchmark::State& state) {
    const auto agents = static_cast<std::uint64_t>(state.range(0));
    const std::size_t heap_before = heap_in_use();
    BaseModel model = new_base_model(population(agents));
    const std::size_t heap_built = heap_in_use();
    DecisionRng rng(kFixedSeed);
    std::vector<SchedulerEvent> events;
    const auto quiet_start = static_cast<std::uint64_t>(model.config.agent_params.holding_time_min);
    run_until(model, quiet_start + kTicksPerSecond, rng, events);
    const std::size_t heap_warm = heap_in_use();

    std::uint64_t decisions = 0;
    std::uint64_t scheduler_events = 0;
    std::uint64_t orders_before = model.order_counter;
    qorv::bench::AllocationMeter allocations;
    for (auto _ : state) {
        next_event_and_advance(model, events);
        scheduler_events += events.size();
        while (!events.empty()) {
            const SchedulerEvent e = events.back();
            events.pop_back();
            benchmark::DoNotOptimize(agent_step(model, e, rng));
            ++decisions;
        }
    }
    const double n = static_cast<double>(agents);
    state.counters["decisions"] = benchmark::Counter(static_cast<double>(decisions), benchmark::Counter::kIsRate);
    state.counters["sched_events"] =
        benchmark::Counter(static_cast<double>(scheduler_events), benchmark::Counter::kIsRate);
    state.counters["orders"] =
        benchmark::Counter(static_cast<double>(model.order_counter - orders_before), benchmark::Counter::kIsRate);
    state.counters["allocs_per_decision"] =
        decisions == 0 ? 0.0 : static_cast<double>(allocations.counted()) / static_cast<double>(decisions);
    state.counters["bytes_per_agent_built"] = static_cast<double>(heap_built - heap_before) / n;
    state.counters["bytes_per_agent_warm"] = static_cast<double>(heap_warm - heap_before) / n;
    state.counters["sim_ticks"] = static_cast<double>(model.sim_time);
}
BENCHMARK(no_engine_pass)->Arg(200)->Arg(2000)->Arg(10000)->Arg(32768)->MinTime(1.0);

// The scheduler alone: advances with every event dropped, the cost of the
// scans that walk every agent, share and pending order.
void scheduler_advance_only(benchmark::State& state) {
    const auto agents = static_cast<std::uint64_t>(state.range(0));
    BaseModel model = new_base_model(population(agents));
    std::vector<SchedulerEvent> events;
    std::uint64_t scheduler_events = 0;
    for (auto _ : state) {
        next_event_and_advance(model, events);
        scheduler_events += events.size();
    }
    state.counters["sched_events"] =
        benchmark::Counter(static_cast<double>(scheduler_events), benchmark::Counter::kIsRate);
}
BENCHMARK(scheduler_advance_only)->Arg(200)->Arg(2000)->Arg(10000)->Arg(32768);

// A population's stream of feedback frames, one a pass: the book, and now
// and then one fill between two of its agents, at the clock the stream moves
// on. The fills' orders are entered as pending first, as the agents' own
// orders would be.
class FeedbackStream {
public:
    FeedbackStream(std::uint64_t agents, double ticks_per_pass, double fills_per_pass)
        : agents_(agents), ticks_per_pass_(ticks_per_pass), fills_per_pass_(fills_per_pass) {
        for (int level = 0; level < 25; ++level) {
            frame_.bid_prices.push_back(4999.0 - level);
            frame_.bid_qtys.push_back(1 + level % 4);
            frame_.ask_prices.push_back(5001.0 + level);
            frame_.ask_qtys.push_back(1 + level % 3);
        }
        frame_.is_map = true;
        frame_.has_book = true;
    }

    // Moves the model's clock and settles the pass's frame.
    void pass(BaseModel& model) {
        clock_ += ticks_per_pass_;
        model.sim_time = static_cast<std::uint64_t>(clock_);
        frame_.trades.clear();
        if (uniform() < fills_per_pass_) {
            const auto buyer = static_cast<std::int32_t>(next() % agents_);
            const auto seller = static_cast<std::int32_t>(next() % agents_);
            const std::uint64_t share = static_cast<std::uint64_t>(seller);
            FeedbackTrade t;
            t.result_code = 1;
            t.aggressor_side = next() % 2 == 0 ? 0 : 1;
            t.buyer_id = buyer;
            t.seller_id = seller;
            t.buyer_order_id = static_cast<std::int64_t>(make_order_id(static_cast<std::uint32_t>(buyer), model.sim_time, 0, ++seq_));
            t.seller_order_id = static_cast<std::int64_t>(
                make_order_id(static_cast<std::uint32_t>(seller), model.sim_time, static_cast<std::uint32_t>(share), ++seq_));
            t.price = 4990.0 + static_cast<double>(next() % 21);
            t.quantity = 1;
            model.beliefs.pending_buys.insert_or_assign(static_cast<std::uint64_t>(t.buyer_order_id), PendingOrder{});
            model.beliefs.pending_sells.insert_or_assign(static_cast<std::uint64_t>(t.seller_order_id), PendingOrder{});
            frame_.trades.push_back(t);
        }
        settle_feedback(model, frame_);
    }

private:
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    std::uint64_t agents_;
    double ticks_per_pass_;
    double fills_per_pass_;
    double clock_ = 0.0;
    std::uint32_t seq_ = 0;
    std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
    FeedbackFrame frame_;
};

// A model of the population whose market windows the stream has filled.
struct EncodingRun {
    explicit EncodingRun(std::uint64_t agents)
        : model(new_base_model(population(agents))),
          stream(agents <= 200 ? FeedbackStream(agents, 4.29, 0.275) : FeedbackStream(agents, 0.094, 0.30)) {
        for (int i = 0; i < 20000; ++i) stream.pass(model);
    }
    BaseModel model;
    FeedbackStream stream;
};

void state_encoding(benchmark::State& state) {
    EncodingRun run(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) {
        encode_system_state(run.model);
        benchmark::DoNotOptimize(run.model.sys_state);
    }
    state.counters["passes"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(state_encoding)->Arg(200)->Arg(10000);

void feedback_and_encoding(benchmark::State& state) {
    EncodingRun run(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) {
        run.stream.pass(run.model);
        encode_system_state(run.model);
        benchmark::DoNotOptimize(run.model.sys_state);
    }
    state.counters["passes"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(feedback_and_encoding)->Arg(200)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
