// Rows per second that a persistence writer turns into ZSTD Parquet: the
// stream's column conversion plus the file writer (pages, compression, row
// groups every 10000 rows, footer), writing a real file in the temporary
// directory. Batches of 1000 rows, as the engine hands them over. The second
// argument switches the row-group journal on, as the engine writes its
// files: every row group then waits for two syncs to stable storage.
//
// The rows (persistence_rows.hpp) follow the same formulas as
// bench/duckdb_parquet_write.mjs, which measures DuckDB writing them, so the
// two figures compare like with like.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "parquet/file_writer.hpp"
#include "parquet/journal.hpp"
#include "persistence/lob_snapshot_stream.hpp"
#include "persistence/trade_intent_stream.hpp"
#include "persistence/trade_record_stream.hpp"
#include "persistence/writer_thread.hpp"
#include "persistence_rows.hpp"

namespace {

using namespace qorv::engine;
using qorv::bench::intent_row;
using qorv::bench::lob_row;
using qorv::bench::trade_row;

constexpr std::uint64_t kRowGroupRows = 10000;

template <class Stream, class Make>
void write_stream(benchmark::State& state, std::uint64_t rows, std::size_t batch_rows, Make make) {
    const int level = static_cast<int>(state.range(0));
    auto properties = parquet_writer_properties(level);
    properties.journal = state.range(1) != 0;
    std::vector<typename Stream::Batch> batches;
    for (std::uint64_t first = 0; first < rows; first += batch_rows) {
        typename Stream::Batch batch;
        for (std::uint64_t i = first; i < std::min<std::uint64_t>(rows, first + batch_rows); ++i) {
            batch.push_back(make(i));
        }
        batches.push_back(std::move(batch));
    }
    const auto path = std::filesystem::temp_directory_path() /
                      ("qorv_parquet_bench_" + std::to_string(::getpid()) + ".parquet");
    typename Stream::Columns columns;
    std::uintmax_t file_bytes = 0;
    for (auto _ : state) {
        auto writer = qorv::parquet::FileWriter::create(path, Stream::schema(), properties);
        if (!writer) {
            state.SkipWithError(writer.error().c_str());
            return;
        }
        std::uint64_t in_group = 0;
        for (const auto& batch : batches) {
            auto converted = columns.convert(batch);
            if (!converted || !writer->write(**converted)) {
                state.SkipWithError("write failed");
                return;
            }
            in_group += batch.size();
            if (in_group >= kRowGroupRows) {
                in_group = 0;
                (void)writer->flush();
            }
        }
        if (!writer->close()) {
            state.SkipWithError("close failed");
            return;
        }
        file_bytes = std::filesystem::file_size(path);
    }
    std::filesystem::remove(path);
    std::filesystem::remove(qorv::parquet::journal_path(path));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    state.counters["file_MB"] = static_cast<double>(file_bytes) / 1e6;
    state.counters["rows"] = static_cast<double>(rows);
}

void trade_records(benchmark::State& state) {
    write_stream<TradeRecordStream>(state, 200000, 1000, trade_row);
}
void trade_intents(benchmark::State& state) {
    write_stream<TradeIntentStream>(state, 200000, 1000, intent_row);
}
void lob_snapshots_depth_10(benchmark::State& state) {
    write_stream<LobSnapshotStream>(state, 100000, 1000, [](std::uint64_t i) { return lob_row(i, 10); });
}
void lob_snapshots_depth_1000(benchmark::State& state) {
    write_stream<LobSnapshotStream>(state, 2000, 100, [](std::uint64_t i) { return lob_row(i, 1000); });
}

// The arguments: the ZSTD level, and the journal off (0) or on (1).
BENCHMARK(trade_records)->Args({1, 0})->Args({3, 0})->Args({3, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(trade_intents)->Args({1, 0})->Args({3, 0})->Args({3, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lob_snapshots_depth_10)->Args({1, 0})->Args({3, 0})->Args({3, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lob_snapshots_depth_1000)
    ->Args({1, 0})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
