// Cost of one subscription feedback document over full buffers: 10,000
// buffered intents, trade records and book-change entries, built under each
// scope, and the compact JSON text the transport writes from it.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/order_book.hpp"
#include "subscription/document.hpp"
#include "subscription/state.hpp"

namespace qorv::engine {
namespace {

// Times building a subscription feedback document, alone and together with writing it as text,
// over the same synthetic state. Inputs fills the buffers, the order book and the statistics once.
// Each benchmark then turns its argument into a scope, makes a content request from it outside the
// timed loop, and passes both to build_subscription_feedback on every iteration. The state is
// const and held in a function-local static, so the scopes run by one benchmark all read identical
// data.
constexpr std::size_t buffered = 10'000;

struct Inputs {
    SubscriptionBuffers buffers;
    OrderBook book{100, 1};
    FeedbackStats stats;

    Inputs() {
        for (std::uint64_t s = 1; s <= buffered; ++s) {
            TradeIntentRow intent;
            intent.sequence = s;
            intent.order_id = s;
            intent.trader_id = static_cast<std::uint32_t>(s % 500);
            intent.side = static_cast<std::uint8_t>(s % 2);
            // Every tenth intent gets type code 1, and line for line the same values of s give a
            // trade record result code -1, so 1,000 of the 10,000 rows in each buffer take the
            // rarer value.
            intent.order_type_code = s % 10 == 0 ? 1 : 0;
            // Prices cycle through 50 values from 100.00 to 100.49; s = 75 gives 100.25.
            intent.price = 100.0 + static_cast<double>(s % 50) / 100.0;
            intent.quantity = 10;
            intent.timestamp = s * 1000;
            buffers.intents.push(intent);

            TradeRecordRow record;
            // Integer division pairs neighbours: s = 2 and 3 both give 2, s = 4 and 5 both give 3.
            // The sequences therefore end at 5,001 while the intents run to 10,000.
            record.sequence = s / 2 + 1;  // two fills per order
            record.trade_id = s;
            record.price = intent.price;
            record.quantity = 5;
            record.result_code = s % 10 == 0 ? -1 : 1;
            record.timestamp = intent.timestamp;
            buffers.trade_records.push(record);

            buffers.book_changes.push(BookChangeEntry{{change::Add{Side::Buy, intent.price, 10, s}}, s});
        }
        // Bids rest from 10,000 down to 9,981 and asks from 10,001 up to 10,020, so the two sides
        // never cross. The id bases keep these orders distinct from each other and from the
        // buffered ids 1 to 10,000.
        for (std::int64_t p = 0; p < 20; ++p) {
            book.rest_order(Side::Buy, 10'000 - p, 1'000'000 + static_cast<std::uint64_t>(p), 0, 1, 1, 10);
            book.rest_order(Side::Sell, 10'001 + p, 2'000'000 + static_cast<std::uint64_t>(p), 0, 1, 1, 10);
        }
        stats.total_volume = 1000;
        stats.sum_price_qty = 10'000'000;
    }

    ContentSpec content(const Scope& s) const {
        // The book request stays at the current scope whatever s is; only the other scoped
        // sections vary between runs.
        return ContentSpec{
            .lob = LobSpec{scope::Current{}, 10},
            .lob_delta = LobDeltaSpec{s},
            .trade_intents = IntentsSpec{s, std::string("all")},
            .trade_records = RecordsSpec{s, std::string("all")},
            .stats = StatsSpec{{"bid", "ask", "mid", "spread", "last", "vwap_session", "n_trades_session"}},
        };
    }
};

// The cases must stay in step with scope_label, or results are reported under the wrong scope.
Scope scope_of(std::int64_t index) {
    switch (index) {
        case 0: return scope::Current{};
        case 1: return scope::LastN{100};
        default: return scope::Cumulative{};
    }
}

const char* scope_label(std::int64_t index) {
    switch (index) {
        case 0: return "current";
        case 1: return "last_n=100";
        default: return "cumulative";
    }
}

void BM_build_subscription_feedback(benchmark::State& state) {
    // Built on the first call only, so repeated calls by the benchmark library do not refill the
    // buffers.
    static const Inputs inputs;
    const ContentSpec content = inputs.content(scope_of(state.range(0)));
    state.SetLabel(scope_label(state.range(0)));
    for (auto _ : state) {
        nlohmann::json document = build_subscription_feedback(SubscriptionDocumentInputs{
            content, inputs.buffers, inputs.book, 100.25, inputs.stats, 100, 1, 123'456, 1, buffered});
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(BM_build_subscription_feedback)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_build_and_write_subscription_feedback(benchmark::State& state) {
    static const Inputs inputs;
    const ContentSpec content = inputs.content(scope_of(state.range(0)));
    state.SetLabel(scope_label(state.range(0)));
    // Declared outside the loop so that the size of the last text survives for the counter.
    std::size_t bytes = 0;
    for (auto _ : state) {
        const nlohmann::json document = build_subscription_feedback(SubscriptionDocumentInputs{
            content, inputs.buffers, inputs.book, 100.25, inputs.stats, 100, 1, 123'456, 1, buffered});
        std::string text = document.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_build_and_write_subscription_feedback)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qorv::engine

BENCHMARK_MAIN();
