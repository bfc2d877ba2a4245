#pragma once
// The three Parquet writer threads of a persistence run, one per stream
// (trade intents, book snapshots, trade records). Each owns the receiving end
// of its stream's batch channel, its open file and its row counts; it appends
// every non-empty batch to "<stream>_{:05}.parquet" in its stream directory,
// closes a row group at row_group_target_rows (compared after whole batches)
// or once its first rows have waited max_row_group_age, rotates the file at
// file_rotation_rows or once it holds file_rotation_row_groups row groups,
// and reports each finished file through the registration callback. When the
// channel closes it finishes and reports its open file and returns.
//
// Every file is written with a row-group journal (parquet/journal.hpp): a
// row group is on stable storage and recorded before the writer goes on, so
// rows that have waited max_row_group_age survive a killed process or a
// power cut, and crash recovery can finish the file. A file is reported with
// the rows its finished row groups hold, never with rows whose write failed;
// the rows that could not be written are counted through the lost-rows
// callback. A file whose footer cannot be written is logged and not
// reported: its journal stays beside it, and crash recovery finishes it
// later. The journal of a reported file is removed once the report says the
// registration is on disk. Without the journal (row_group_journal false,
// for recordings that a crash makes worthless, which are made again from the
// start rather than finished) nothing is synced and a file whose footer
// cannot be written is lost with its rows.
//
// Each batch, once written, goes back to the engine over a second channel
// (`spares`), to be filled again: rows, and the level vectors of book
// snapshots, are neither freed here nor allocated again on the engine's
// thread. A batch that finds that channel full or closed is freed here.
//
// The thread shares nothing with the engine but the two channels and
// whatever the two callbacks touch (the run manifest, the stream's lost-rows
// counter); it registers once per finished file, never per batch.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "parquet/file_writer.hpp"
#include "persistence/rows.hpp"

namespace qorv::engine {

// A batch is one whole pending list of the engine, moved through the channel
// (the book snapshots' LobSnapshotBatch, in rows.hpp, holds its rows as columns).
using TradeIntentBatch = std::vector<TradeIntentRow>;
using TradeRecordBatch = std::vector<TradeRecordRow>;

// A file the writer has closed with its footer: its name as the manifest
// lists it ("trade_records/trade_records_00001.parquet", always a forward
// slash), the rows written to it and its size on disk in bytes.
struct FinishedFile {
    std::string name;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    bool operator==(const FinishedFile&) const = default;
};

// Called on the writer thread for every finished file. The runtime binds it
// to the run manifest's registration for the writer's stream. True when the
// registration has reached the disk: only then does the writer remove the
// file's journal, so a file whose registration is lost in a crash is still
// finished and registered by crash recovery.
using RegisterFinishedFile = std::function<bool(FinishedFile)>;

// Called on the writer thread with the rows of each batch or row group that
// could not be written (the file could not be created, the write or the row
// group's write failed).
using CountLostRows = std::function<void(std::uint64_t rows)>;

// How long the first rows of a row group wait at most before the row group
// goes to disk, whatever the row count.
inline constexpr std::chrono::milliseconds default_max_row_group_age{500};

// A writer also starts a new file once the open one holds this many row
// groups, however few rows they hold. Small row groups are what a low order
// rate gives (one every max_row_group_age) and what a small
// row_group_target_rows gives; by rows alone such a file would grow for
// hours, and every row group adds to the footer that a reader parses before
// its first row (some 420 bytes) and to the metadata the writer keeps until
// the file closes (some 1.6 KiB). Both grow in step with the row groups
// (bench/parquet_row_groups_proc.cpp): at this count DuckDB opens and counts
// a file in about a tenth of a second and a writer holds under 7 MiB, while
// a file still spans half an hour of half-second row groups. Only a write
// that closes several row groups at once (a batch past the file writer's
// largest row group) takes a file past it, never past the format's own
// limit, which the file writer keeps.
inline constexpr std::size_t file_rotation_row_groups = 4096;

// The writer settings of a run, from the [persistence] section.
struct WriterSettings {
    std::uint64_t row_group_target_rows = 10000;
    std::uint64_t file_rotation_rows = 500000;
    std::int32_t compression_level = 3;  // outside 1..22 the files use level 3
    std::chrono::milliseconds max_row_group_age = default_max_row_group_age;
    bool row_group_journal = true;
};

// The settings every writer opens its files with: ZSTD at compression_level
// when it lies in 1..22, else at level 3 (nothing is logged); a row-group
// journal; the writer's defaults otherwise (1 MiB pages, row groups of at
// most 1048576 rows).
parquet::WriterProperties parquet_writer_properties(std::int32_t compression_level);

// "<stream>_{:05}.parquet": the number padded to five digits, never cut
// ("trade_records_00001.parquet", "trade_records_100000.parquet").
std::string stream_file_name(std::string_view stream, std::uint32_t file_number);

// The writer loops. Each runs until the channel is closed and every batch in
// it has been taken, then returns. Failures are logged (target
// "qorv_engine::persistence::writer_thread") with the rows they lost, a
// failure that repeats (a full disk) at most once a second, and never end
// the loop.
void run_trade_intents_writer(Receiver<TradeIntentBatch> receiver, std::filesystem::path stream_dir,
                              RegisterFinishedFile register_file, std::uint64_t row_group_target_rows,
                              std::uint64_t file_rotation_rows, std::int32_t compression_level,
                              CountLostRows count_lost = {},
                              std::chrono::milliseconds max_row_group_age = default_max_row_group_age,
                              Sender<TradeIntentBatch> spares = {}, bool row_group_journal = true);
void run_lob_snapshots_writer(Receiver<LobSnapshotBatch> receiver, std::filesystem::path stream_dir,
                              RegisterFinishedFile register_file, std::uint64_t row_group_target_rows,
                              std::uint64_t file_rotation_rows, std::int32_t compression_level,
                              CountLostRows count_lost = {},
                              std::chrono::milliseconds max_row_group_age = default_max_row_group_age,
                              Sender<LobSnapshotBatch> spares = {}, bool row_group_journal = true);
void run_trade_records_writer(Receiver<TradeRecordBatch> receiver, std::filesystem::path stream_dir,
                              RegisterFinishedFile register_file, std::uint64_t row_group_target_rows,
                              std::uint64_t file_rotation_rows, std::int32_t compression_level,
                              CountLostRows count_lost = {},
                              std::chrono::milliseconds max_row_group_age = default_max_row_group_age,
                              Sender<TradeRecordBatch> spares = {}, bool row_group_journal = true);

// Start the loops above on threads named "persistence-intents",
// "persistence-lobs" and "persistence-trades" (the system's thread-name limit
// cuts the names to their first 15 characters). The error is the system's
// message when the thread cannot be created; the caller joins the thread.
Result<std::thread> spawn_trade_intents_writer(Receiver<TradeIntentBatch> receiver, std::filesystem::path stream_dir,
                                               RegisterFinishedFile register_file, WriterSettings settings,
                                               CountLostRows count_lost = {}, Sender<TradeIntentBatch> spares = {});
Result<std::thread> spawn_lob_snapshots_writer(Receiver<LobSnapshotBatch> receiver, std::filesystem::path stream_dir,
                                               RegisterFinishedFile register_file, WriterSettings settings,
                                               CountLostRows count_lost = {}, Sender<LobSnapshotBatch> spares = {});
Result<std::thread> spawn_trade_records_writer(Receiver<TradeRecordBatch> receiver, std::filesystem::path stream_dir,
                                               RegisterFinishedFile register_file, WriterSettings settings,
                                               CountLostRows count_lost = {}, Sender<TradeRecordBatch> spares = {});

}  // namespace qorv::engine
