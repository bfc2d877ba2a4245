// Rows per second that the book-snapshot writer lays out from the changes the
// engine records: batches of 1000 rows, the first a whole book, each after it
// one or two levels set or gone near the best, as an order leaves them, for
// books of 5, 50 and 500 levels a side. Measured: the stream's conversion to
// the file's columns, the book replayed and every row's four lists laid out
// (what the file writer then does with them is parquet_writer_bench's).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "persistence/book_levels.hpp"
#include "persistence/lob_snapshot_stream.hpp"

namespace {

using namespace qorv::engine;

constexpr std::size_t kBatchRows = 1000;
constexpr std::size_t kBatches = 8;

// Batches as the engine records them: a book that wanders by one or two
// level changes an order, around a mid of 500,000 ticks.
std::vector<LobSnapshotBatch> recorded_batches(std::int64_t depth) {
    std::mt19937_64 random(7);
    BookLevels book;
    auto set = [&](std::uint8_t side, std::int64_t ticks, std::uint32_t quantity) {
        book.apply(BookLevelChange{.ticks = ticks, .price = static_cast<double>(ticks) / 100.0,
                                   .quantity = quantity, .side = side, .kind = BookLevelChange::Kind::Set});
    };
    constexpr std::int64_t mid = 500'000;
    for (std::int64_t k = 1; k <= depth; ++k) {
        set(0, mid - k, static_cast<std::uint32_t>(1 + random() % 50));
        set(1, mid + k, static_cast<std::uint32_t>(1 + random() % 50));
    }
    std::vector<LobSnapshotBatch> batches(kBatches);
    std::uint64_t sequence = 0;
    for (LobSnapshotBatch& batch : batches) {
        for (std::size_t row = 0; row < kBatchRows; ++row) {
            if (batch.change_ends.empty()) book.append_image(batch.changes);
            const std::size_t changes = 1 + random() % 2;
            for (std::size_t c = 0; c < changes; ++c) {
                const auto side = static_cast<std::uint8_t>(random() % 2);
                const auto away = static_cast<std::int64_t>(1 + random() % 4);
                const std::int64_t ticks = side == 0 ? mid - away : mid + away;
                BookLevelChange change{.ticks = ticks, .price = static_cast<double>(ticks) / 100.0,
                                       .quantity = static_cast<std::uint32_t>(1 + random() % 50), .side = side,
                                       .kind = random() % 4 == 0 ? BookLevelChange::Kind::Remove
                                                                 : BookLevelChange::Kind::Set};
                book.apply(change);
                batch.changes.push_back(change);
            }
            batch.change_ends.push_back(batch.changes.size());
            batch.sequence.push_back(++sequence);
            batch.stock_id.push_back(0);
            batch.timestamp.push_back(1'000 * sequence);
            batch.current_rule.push_back(0);
        }
    }
    return batches;
}

void BM_lob_layout(benchmark::State& state) {
    const auto batches = recorded_batches(state.range(0));
    LobSnapshotStream::Columns columns;
    for (auto _ : state) {
        for (const LobSnapshotBatch& batch : batches) {
            auto converted = columns.convert(batch);
            benchmark::DoNotOptimize(converted);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatches * kBatchRows));
}

BENCHMARK(BM_lob_layout)->ArgName("depth")->Arg(5)->Arg(50)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
