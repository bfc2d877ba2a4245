#pragma once
// The engine's side of persistence: start, flush and stop of a run, and the
// regular hand-over of pending rows to the writer threads under the
// overflow policy.
//
// A run is open exactly while the engine holds a PersistenceRuntime: the run
// directory, the shared manifest handle, and per stream a bounded channel of
// batches whose receiving end a writer thread owns. The engine thread is the
// only sender; a batch is a whole pending list, moved, never copied. Written
// batches come back on a channel of spares and become pending lists again,
// so that a hand-over neither starts a new vector nor leaves the writer to
// free the old one (and, for book snapshots, every row's four level
// vectors).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "persistence/manifest.hpp"
#include "persistence/rows.hpp"
#include "persistence/run_directory.hpp"
#include "persistence/writer_thread.hpp"

namespace qorv::engine {

struct Engine;

// A persistence stream's writer channel as the engine last found it.
enum class ChannelState : std::uint8_t { Normal = 0, SoftBp = 1, HardBp = 2, Overflow = 3 };

// Per stream (trade intents, book snapshots, trade records); lives as long
// as the engine, across runs.
struct PersistenceStreamBookkeeping {
    ChannelState channel_state = ChannelState::Normal;
    std::optional<std::uint64_t> overflow_start_us;
    std::uint64_t dropped_count = 0;
};

// Rows the writer threads could not write (a file that could not be
// created, a failed write or row-group write), per stream in stream order.
// The writers of every run add to it; monitoring reports it with the
// stream's dropped records.
using WriterLostRows = std::array<std::atomic<std::uint64_t>, 3>;

// What a writer thread is handed besides its receiver.
struct WriterInputs {
    std::filesystem::path stream_dir;
    RunManifest manifest;
    std::uint64_t row_group_target_rows = 10000;
    std::uint64_t file_rotation_rows = 500000;
    std::int32_t compression_level = 3;
    CountLostRows count_lost;
};

// The bodies the three writer threads run. The engine uses the Parquet
// writers; tests put in writers that stall or end early. Each body takes the
// receiver of its batches and the sender on which it gives written batches
// back (a body may drop it: the engine then starts new vectors).
template <class Batch>
using WriterBody = std::function<void(Receiver<Batch>, Sender<Batch> spares, WriterInputs)>;
struct WriterBodies {
    WriterBody<TradeIntentBatch> intents;
    WriterBody<LobSnapshotBatch> lobs;
    WriterBody<TradeRecordBatch> trades;
};

// With row_group_journal false the files are written without their journal
// (see writer_thread.hpp): for a recording nobody would finish after a crash.
WriterBodies parquet_writer_bodies(bool row_group_journal = true);

// The senders are declared after the threads so that they are released
// first: a runtime dropped without stop_persistence (the engine going away)
// closes the channels, and the threads, joined on destruction, write what is
// queued and close their files instead of blocking forever.
struct PersistenceWriters {
    std::jthread intents_thread;
    std::jthread lobs_thread;
    std::jthread trades_thread;
    Sender<TradeIntentBatch> intents_tx;
    Sender<LobSnapshotBatch> lobs_tx;
    Sender<TradeRecordBatch> trades_tx;
    Receiver<TradeIntentBatch> intents_spares;
    Receiver<LobSnapshotBatch> lobs_spares;
    Receiver<TradeRecordBatch> trades_spares;
};

// Present from a successful start to the matching stop. The three parts are
// set and cleared together; run_id is the run's identifier as monitoring
// reports it.
struct PersistenceRuntime {
    std::optional<std::string> run_id;
    std::optional<RunDirectory> run;
    std::optional<RunManifest> run_manifest;
    std::optional<PersistenceWriters> writers;
};

// True while a run is open and the stream's switch is on: only then does
// order processing buffer rows for it.
bool persistence_stream_active(const Engine& engine, PersistenceStream stream) noexcept;

// True while a run is open (from a successful start to the next stop).
bool persistence_run_open(const Engine& engine) noexcept;

// The rows of a stream that never reached a file: dropped by the engine
// (overflow policy, a writer that has gone) or lost by the writer threads.
std::uint64_t persistence_dropped_rows(const Engine& engine, PersistenceStream stream) noexcept;

// However slowly the engine's clock runs (in tick mode it follows the
// orders' timestamps), pending rows go to their writer within this much
// wall-clock time, or within flush_interval_ms when that is shorter; the
// writer puts them on disk within default_max_row_group_age more. Together
// about one second: what a killed engine can lose.
inline constexpr std::chrono::milliseconds max_pending_wall_age{500};

// Opens a new run when persistence is switched on and at least one stream
// flag is set: marks the runs of dead engines crashed, creates the run
// directory and starts the three writer threads. The caller decides what a
// start while a run is open means (control keeps the open run).
Result<void> start_persistence(Engine& engine);
// Hands over what is pending, closes the channels, waits for the writers,
// closes the manifest and removes the lock; nothing without a run.
void stop_persistence(Engine& engine);
// Hands every non-empty pending list to its writer, waiting if needed.
void flush_persistence_now(Engine& engine);
// Moves due pending rows into the writer channels under the overflow policy;
// returns at once while no run is open. Rows are due by count, by engine
// time (unless the engine counts its flush interval on the wall clock), or
// by wall-clock age (max_pending_wall_age); the wall clock is read
// only every few calls, or on every call with `read_wall_clock` (a loop pass
// that takes no order).
void flush_persistence_batches(Engine& engine, std::uint64_t now_us, bool read_wall_clock = false);
// How long until pending rows are due on the wall clock (a call with
// `read_wall_clock` hands them over from then on): 0 when they are now, the
// longest duration when no rows wait for a running writer.
std::chrono::nanoseconds pending_rows_due_in(const Engine& engine) noexcept;

// The channel state for a fill of `queued` batches out of `capacity`.
ChannelState channel_state_for(std::uint64_t queued, std::uint64_t capacity, std::uint8_t soft_bp_pct,
                               std::uint8_t hard_bp_pct) noexcept;

}  // namespace qorv::engine
