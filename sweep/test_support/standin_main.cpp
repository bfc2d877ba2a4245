// qorv-sweep-standin: qorv-sweep with a stand-in for the simulation, for the
// tests that need what a real run does not do on demand: last as long as the
// test needs (a sweep stopped half-way, a job cancelled half-way) or fail.
// Each run makes a small market that follows from its seed and its files
// alone, records it with the columns the tests read (trade_intents,
// trade_records and lob_snapshots Parquet files) and measures it with the
// real summary, so everything but the simulation is the program's own.
//
// QORV_STANDIN_SECONDS makes each run last that long; QORV_STANDIN_FAIL=N
// makes run N fail.
#include "parquet/file_writer.hpp"
#include "sweep/cli.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qorv;
using namespace qorv::sweep;

// Xors each byte in and then multiplies, as FNV-1a does, wrapping at 64 bits. `h` lets one hash
// start where another ended. The cast keeps a byte above 127 from being widened as a negative
// number.
std::uint64_t fnv1a(std::string_view text, std::uint64_t h = 1469598103934665603ULL) {
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return h;
}

// A counter that moves by a fixed odd step, with its value mixed before it is handed out. The same
// start gives the same draws, and a start of 0 works like the others.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and divides by 2^53. A double holds such a number exactly, so the
    // result is at least 0 and stays below 1.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// Writes one batch as one whole file. The result of close is passed on because a Parquet file ends
// with its footer, and without that it cannot be read.
Result<void> write_file(const std::filesystem::path& path, const parquet::Schema& schema,
                        const parquet::RecordBatch& batch) {
    std::filesystem::create_directories(path.parent_path());
    auto writer = parquet::FileWriter::create(path, schema, {});
    if (!writer) return unexpected(writer.error());
    if (auto r = writer->write(batch); !r) return r;
    return writer->close();
}

// The sleep comes before the test for failure, so a run told to fail also lasts its time first.
Result<RunOutcome> stand_in(const RunContext& context) {
    if (const char* seconds = std::getenv("QORV_STANDIN_SECONDS")) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(seconds)));
    }
    // Compared as text: 3 fails the run with index 3, while 03 matches none.
    if (const char* fail = std::getenv("QORV_STANDIN_FAIL"); fail != nullptr && std::to_string(context.run.index) == fail) {
        return unexpected(std::string("the stand-in was asked to fail"));
    }
    // Started after the sleep, so the seconds in the summary leave the asked-for wait out.
    const auto started = std::chrono::steady_clock::now();
    // Chains both files' texts into one start value. The seed is a key of the trader file, so runs
    // that differ in nothing else still get different markets.
    SplitMix random{fnv1a(context.files.trader, fnv1a(context.files.engine))};
    // With 200 agents this is 100 + 20 + (0 to 199), so 120 to 319 orders.
    const std::size_t orders = 100 + context.agents / 10 + random.next() % 200;
    SummaryAccumulator summary;
    std::vector<std::int64_t> trade_ids, trade_sequences, sequences;
    std::vector<double> prices;
    std::vector<std::int8_t> codes;
    // Row i of a list column runs from offset i to offset i + 1, so there is one offset more than
    // there are rows, and the first is 0.
    std::vector<std::int32_t> bid_offsets{0}, ask_offsets{0};
    std::vector<double> bids, asks;
    double price = 5000.0;
    for (std::size_t order = 0; order < orders; ++order) {
        summary.add_order();
        sequences.push_back(static_cast<std::int64_t>(order));
        // A step is at most about 0.2 percent either way, rounded to two decimals: from 5000 the
        // price lands between 4990.01 and 5010.01. Each pass makes the same six draws whichever
        // branches it takes; a draw added or moved changes the numbers after it.
        price = std::round(price * std::exp((random.unit() - 0.5) * 0.004) * 100.0) / 100.0;
        const bool cancel = random.unit() < 0.2;
        if (random.unit() < 0.6) {
            trade_ids.push_back(static_cast<std::int64_t>(trade_ids.size()));
            trade_sequences.push_back(static_cast<std::int64_t>(order));
            // A cancel is recorded as a row with price 0 and code -1 but kept out of the summary,
            // where a price of 0 would spoil the figures.
            prices.push_back(cancel ? 0.0 : price);
            codes.push_back(cancel ? -1 : 1);
            if (!cancel) summary.add_trade(price);
        }
        // Now and then one side of the book is empty.
        const bool both = random.unit() < 0.9;
        // The floor gives 0, 1 or 2, so each side lies 0.5, 1.5 or 2.5 from the price and the
        // spread is between 1 and 5.
        const double bid = price - 0.5 - std::floor(random.unit() * 3.0);
        const double ask = price + 0.5 + std::floor(random.unit() * 3.0);
        bids.push_back(bid);
        // Without an ask nothing is pushed, the next offset repeats the last one, and the row's
        // list is empty. There is no spread to measure then, so the summary gets no book.
        if (both) {
            asks.push_back(ask);
            summary.add_book(bid, ask);
        }
        bid_offsets.push_back(static_cast<std::int32_t>(bids.size()));
        ask_offsets.push_back(static_cast<std::int32_t>(asks.size()));
    }
    const parquet::Schema intents_schema = {{"sequence", parquet::ColumnType::Int64}};
    // The batch holds spans over the vectors, not copies, so they must stay alive and unchanged
    // until the file is written.
    parquet::RecordBatch intents{sequences.size(), {std::span<const std::int64_t>(sequences)}};
    if (auto r = write_file(context.folder / "trade_intents" / "trade_intents_000001.parquet", intents_schema, intents);
        !r) {
        return unexpected(r.error());
    }
    const parquet::Schema trades_schema = {{"sequence", parquet::ColumnType::Int64},
                                           {"trade_id", parquet::ColumnType::Int64},
                                           {"price", parquet::ColumnType::Float64},
                                           {"result_code", parquet::ColumnType::Int8}};
    // The columns stand in the schema's order, sequence before trade_id. The four vectors grow
    // together in the loop, so they have the same length.
    parquet::RecordBatch trades{trade_ids.size(),
                                {std::span<const std::int64_t>(trade_sequences),
                                 std::span<const std::int64_t>(trade_ids), std::span<const double>(prices),
                                 std::span<const std::int8_t>(codes)}};
    if (auto r = write_file(context.folder / "trade_records" / "trade_records_000001.parquet", trades_schema, trades);
        !r) {
        return unexpected(r.error());
    }
    const parquet::Schema book_schema = {{"sequence", parquet::ColumnType::Int64},
                                         {"bid_prices", parquet::ColumnType::ListFloat64},
                                         {"ask_prices", parquet::ColumnType::ListFloat64}};
    parquet::RecordBatch book{sequences.size(),
                              {std::span<const std::int64_t>(sequences),
                               parquet::ListValues<double>{bid_offsets, bids},
                               parquet::ListValues<double>{ask_offsets, asks}}};
    if (auto r = write_file(context.folder / "lob_snapshots" / "lob_snapshots_000001.parquet", book_schema, book); !r) {
        return unexpected(r.error());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return RunOutcome{summary.finish(seconds), summary.price_path(500)};
}

}  // namespace

int main(int argc, char** argv) { return sweep_main(argc, argv, stand_in); }
