/*
 * Runs the engine thread's half of persistence. Starting a run recovers dead runs, creates the run
 * directory and spawns one writer per stream; while it is open, flush_persistence_batches decides
 * which pending lists are due and hand_over moves them into bounded channels, taking an emptied
 * spare in exchange. Stopping goes in a fixed order: flush, close the channels, join the writers,
 * close the manifest, remove the lock. The streams share one flush clock and one wall-clock check,
 * while drop counts and channel states are kept per stream and outlast a run.
 */
#include "persistence/persistence.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "engine/engine.hpp"
#include "persistence/crash_recovery.hpp"

namespace qorv::engine {

namespace {

constexpr const char* log_target = "qorv_engine::engine";

// One stream's names: the thread's full name as the logs give it, and the
// shorter one the operating system keeps (at most 15 characters).
struct StreamNames {
    const char* thread;
    const char* os_thread;
    const char* role;  // as the spawn failure names it
};

// "persist-intents" is exactly 15 characters, the longest name pthread_setname_np accepts on
// Linux; a longer one is refused and the thread keeps the name it had. "persistence-intents", at
// 19, would not fit.
constexpr StreamNames intents_names{"persistence-intents", "persist-intents", "intents"};
constexpr StreamNames lobs_names{"persistence-lobs", "persist-lobs", "lobs"};
constexpr StreamNames trades_names{"persistence-trades", "persist-trades", "trades"};

template <class Batch>
std::jthread spawn_writer(const StreamNames& names, WriterBody<Batch> body, Receiver<Batch> receiver,
                          Sender<Batch> spares, WriterInputs inputs) {
    try {
        // The closure owns everything the writer uses, so nothing in it refers to this stack
        // frame. It is mutable because the body is given the captures by move.
        std::jthread thread([os_name = names.os_thread, body = std::move(body), receiver = std::move(receiver),
                             spares = std::move(spares), inputs = std::move(inputs)]() mutable {
            ::pthread_setname_np(::pthread_self(), os_name);
            body(std::move(receiver), std::move(spares), std::move(inputs));
        });
        QORV_DEBUG(log_target, "writer thread {} started", names.thread);
        return thread;
    } catch (const std::system_error& e) {
        QORV_ERROR(log_target, "failed to spawn {} writer thread: {}", names.role, e.what());
        // _Exit runs no destructors and need not flush stdio, so the message is pushed out first.
        // Skipping destructors also means that writers already started are not joined here.
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
}

void count_dropped(PersistenceStreamBookkeeping& stream, PersistenceStream which, std::size_t rows) {
    stream.dropped_count += rows;
    QORV_WARN(log_target, "persistence writer for {} has ended: dropped {} records", persistence_stream_name(which),
              rows);
}

// A waiting send; a batch whose writer has gone is counted as dropped.
template <class Batch>
void send_waiting(Sender<Batch>& tx, Batch batch, PersistenceStreamBookkeeping& stream, PersistenceStream which) {
    // The count is read before the move, since the batch may be empty afterwards.
    const std::size_t rows = batch.size();
    // A true result from send means the batch was not delivered.
    if (tx.send(std::move(batch))) count_dropped(stream, which, rows);
}

// Whether emptying a batch keeps its memory and frees nothing: said of each
// kind of batch, so that a new one is checked before it is taken for such.
template <class Batch>
constexpr bool empties_in_place = false;
template <class Row>
constexpr bool empties_in_place<std::vector<Row>> = std::is_trivially_destructible_v<Row>;
template <>
constexpr bool empties_in_place<LobSnapshotBatch> = true;  // columns of plain values

// The list that takes the place of a pending list handed over: a written
// batch back from its writer, emptied, or a new one while none has come back.
template <class Batch>
Batch spare_list(Receiver<Batch>& spares) {
    static_assert(empties_in_place<Batch>, "emptying the list must free nothing");
    auto spare = spares.try_recv();
    // try_recv does not wait. Whether no batch has come back yet or the writer dropped its spare
    // sender, the answer is a fresh batch with no capacity of its own.
    if (!spare.item) return {};
    spare.item->clear();
    return std::move(*spare.item);
}

template <class Batch>
void flush_now(Batch& pending, Sender<Batch>& tx, Receiver<Batch>& spares,
               PersistenceStreamBookkeeping& stream, PersistenceStream which) {
    if (pending.empty()) return;
    // The replacement is fetched before pending is moved out, so pending is already a usable empty
    // list while the send waits.
    send_waiting(tx, std::exchange(pending, spare_list(spares)), stream, which);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    // Dividing first tests for overflow without causing it. With a = 1,000,000 the largest b that
    // still multiplies exactly is 18,446,744,073,709; anything above gives the maximum instead of
    // wrapping to a small number.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// One stream's share of the regular hand-over; true when it counts as flushed.
template <class Batch>
bool hand_over(Engine& engine, Batch& pending, Sender<Batch>& tx, Receiver<Batch>& spares, PersistenceStream which,
               bool interval_due, std::uint64_t now_us) {
    const PersistenceConfig& config = engine.persistence;
    PersistenceStreamBookkeeping& stream = engine.persistence_streams[static_cast<std::size_t>(which)];
    // A stream with nothing due leaves here before its channel_state is measured, so the state
    // always dates from its last attempted hand-over.
    if (pending.empty() || (!interval_due && pending.size() < config.flush_batch_threshold)) return false;

    // Measured before the send, so the batch about to go is not counted in the fill.
    stream.channel_state = channel_state_for(tx.len(), tx.capacity().value_or(0), config.soft_bp_pct, config.hard_bp_pct);
    const std::size_t rows = pending.size();
    // When the channel is full the batch comes back in tried.item; pending has already been
    // replaced and takes new rows either way.
    auto tried = tx.try_send(std::exchange(pending, spare_list(spares)));
    switch (tried.status) {
        case TrySendStatus::Sent: stream.overflow_start_us.reset(); return true;
        // Returning false keeps a lost batch from restarting the flush interval; the rows are gone
        // from pending all the same.
        case TrySendStatus::Closed: count_dropped(stream, which, rows); return false;
        case TrySendStatus::Full: break;
    }

    stream.channel_state = ChannelState::Overflow;
    // Only the first full attempt sets the start; later ones keep it until a send succeeds.
    if (!stream.overflow_start_us) stream.overflow_start_us = now_us;
    // now_us may be behind the stored start, and unsigned subtraction would then wrap to a huge
    // wait, so that case counts as zero.
    const std::uint64_t waited = now_us > *stream.overflow_start_us ? now_us - *stream.overflow_start_us : 0;
    const std::uint64_t grace_us = saturating_mul(config.overflow_grace_seconds, 1'000'000);
    if (waited < grace_us || config.overflow_policy == OverflowPolicy::Block) {
        // This blocks the engine thread until the writer makes room or goes away. Both outcomes
        // end the overflow and count as flushed.
        send_waiting(tx, std::move(*tried.item), stream, which);
        stream.overflow_start_us.reset();
        return true;
    }
    if (config.overflow_policy == OverflowPolicy::Drop) {
        // Counted here and not through count_dropped, whose message says the writer has ended;
        // here it is still running but behind. The batch is freed with tried and does not return
        // to the spares.
        stream.dropped_count += rows;
        QORV_WARN(log_target, "persistence overflow: dropped {} records", rows);
        return true;
    }
    QORV_ERROR(log_target, "persistence overflow after {}s grace — crashing per policy (batch size {})",
               config.overflow_grace_seconds, rows);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// Calls between two readings of the wall clock while orders keep coming:
// the clock stays off the per-order path, and at any order rate it is read
// often enough.
constexpr std::uint32_t wall_check_stride = 64;

bool rows_pending(const Engine& engine) noexcept {
    return !engine.pending_intent_rows.empty() || !engine.pending_lob_rows.empty() ||
           !engine.pending_trade_rows.empty();
}

// How long pending rows may wait on the wall clock.
std::chrono::milliseconds wall_bound(const Engine& engine) noexcept {
    // The minimum is taken on unsigned 64-bit values before the conversion, so a very large
    // setting cannot turn negative. An interval of 2000 ms gives 500 ms, one of 100 ms stays 100
    // ms.
    return std::chrono::milliseconds(std::min<std::uint64_t>(
        engine.persistence.flush_interval_ms, static_cast<std::uint64_t>(max_pending_wall_age.count())));
}

// True when rows are pending and the wall-clock bound has passed since the
// last hand-over for age; then that hand-over is now.
bool wall_interval_due(Engine& engine, bool read_now) {
    if (!rows_pending(engine)) return false;
    // Despite its name the counter goes up, and only on calls that have rows pending and do not
    // ask for a reading. The 64th such call reads the clock.
    if (!read_now && ++engine.wall_check_countdown < wall_check_stride) return false;
    engine.wall_check_countdown = 0;
    const auto now = engine.platform->now();
    // Age is counted from the last hand-over made for age, not from when the oldest row arrived.
    // Rows that follow a quiet spell can therefore be due at the first reading, which errs towards
    // writing early.
    if (now - engine.last_wall_flush < wall_bound(engine)) return false;
    engine.last_wall_flush = now;
    return true;
}

nlohmann::json engine_config_object(const Engine& engine) {
    nlohmann::json config = nlohmann::json::object();
    config["compression_level"] = engine.persistence.compression_level;
    config["lob_snapshots_enabled"] = engine.persistence.lob_snapshots.enabled;
    config["price_scale"] = engine.price_scale;
    config["trade_intents_enabled"] = engine.persistence.trade_intents.enabled;
    config["trade_records_enabled"] = engine.persistence.trade_records.enabled;
    return config;
}

// Two ids a and b give ["a", "b"], and an empty list gives []. Ids are put in as they are, without
// escaping.
std::string quoted_list(const std::vector<std::string>& ids) {
    std::string text = "[";
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (k > 0) text += ", ";
        text += fmt::format("\"{}\"", ids[k]);
    }
    return text + "]";
}

// The final rewrite is tried twice: a run whose manifest still says open
// keeps its lock, so that a later engine's scan marks it crashed instead of
// leaving an open run nobody owns.
bool finalize_manifest(const RunManifest& manifest) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The end time is taken anew on each attempt, so a second try records its own moment.
        auto closed = manifest.close(utc_now());
        if (closed) return true;
        QORV_ERROR(log_target, "failed to finalize manifest: {}", closed.error());
    }
    return false;
}

}  // namespace

ChannelState channel_state_for(std::uint64_t queued, std::uint64_t capacity, std::uint8_t soft_bp_pct,
                               std::uint8_t hard_bp_pct) noexcept {
    // The product is formed in 128 bits because queued * 100 could overflow 64. A capacity of 0 is
    // treated as 1, which avoids dividing by zero and makes any queued batch an overflow. The
    // result rounds down: 3 of 4 is 75, which with limits of 50 and 80 is SoftBp.
    const unsigned __int128 pct = static_cast<unsigned __int128>(queued) * 100 / std::max<std::uint64_t>(capacity, 1);
    if (pct >= 100) return ChannelState::Overflow;
    if (pct >= hard_bp_pct) return ChannelState::HardBp;
    if (pct >= soft_bp_pct) return ChannelState::SoftBp;
    return ChannelState::Normal;
}

bool persistence_stream_active(const Engine& engine, PersistenceStream stream) noexcept {
    if (!engine.persistence_runtime) return false;
    switch (stream) {
        case PersistenceStream::TradeIntents: return engine.persistence.trade_intents.enabled;
        case PersistenceStream::LobSnapshots: return engine.persistence.lob_snapshots.enabled;
        case PersistenceStream::TradeRecords: return engine.persistence.trade_records.enabled;
    }
    return false;
}

bool persistence_run_open(const Engine& engine) noexcept { return engine.persistence_runtime.has_value(); }

std::uint64_t persistence_dropped_rows(const Engine& engine, PersistenceStream stream) noexcept {
    const auto k = static_cast<std::size_t>(stream);
    // Relaxed order is enough, because the counter guards no other data. dropped_count is a plain
    // integer changed by the engine thread, so this belongs on that thread. The writers' share can
    // still grow until they are joined.
    return engine.persistence_streams[k].dropped_count + (*engine.writer_lost_rows)[k].load(std::memory_order_relaxed);
}

Result<void> start_persistence(Engine& engine) {
    const PersistenceConfig& config = engine.persistence;
    if (!config.enabled ||
        !(config.trade_intents.enabled || config.lob_snapshots.enabled || config.trade_records.enabled)) {
        // Persistence switched off is a success that opens no run, so callers learn whether one is
        // open from persistence_run_open.
        return {};
    }
    // An open run stays the run: a second one would leave the first behind
    // open and locked until a later engine marked it crashed.
    if (engine.persistence_runtime) return {};

    const std::filesystem::path data_dir(config.data_dir);
    // The scan comes before create_run, so it cannot meet the directory of the run being started.
    // A failed scan is logged and does not prevent the new run.
    if (auto recovery = recover_crashed_runs(data_dir); !recovery) {
        QORV_ERROR(log_target, "crash recovery scan failed: {}", recovery.error());
    } else {
        if (!recovery->crashed.empty()) {
            QORV_WARN(log_target, "found {} crashed run(s) on startup: {}", recovery->crashed.size(),
                      quoted_list(recovery->crashed));
        }
        for (const RecoveredFile& file : recovery->recovered) {
            QORV_WARN(log_target, "recovered unfinished file {} of run {}: {} rows", file.name, file.run_id,
                      file.rows);
        }
        for (const UnrecoveredFile& file : recovery->unrecovered) {
            QORV_ERROR(log_target, "cannot recover unfinished file {} of run {}: {}", file.name, file.run_id,
                       file.error);
        }
        for (const UnrecoveredRun& run : recovery->unrecovered_runs) {
            QORV_ERROR(log_target, "cannot recover run {}: {}", run.run_id, run.error);
        }
    }

    auto created = create_run(data_dir, engine_config_object(engine));
    // Nothing has been spawned or stored in the engine yet, so a failure here needs no undoing.
    if (!created) return unexpected(created.error());
    RunDirectory& run = *created;
    RunManifest manifest(run.manifest, run.manifest_path);

    const std::size_t capacity = config.channel_capacity_batches;
    auto [intents_tx, intents_rx] = bounded_channel<TradeIntentBatch>(capacity);
    auto [lobs_tx, lobs_rx] = bounded_channel<LobSnapshotBatch>(capacity);
    auto [trades_tx, trades_rx] = bounded_channel<TradeRecordBatch>(capacity);
    // Every batch that can be out at once (the pending one, a full channel,
    // the one being written) fits among the spares, so no writer ever frees
    // one: the engine makes a new batch only while all it has made are out,
    // and a run holds as many as were ever out at once, never more.
    const std::size_t spares = capacity + 2;
    // With a capacity of 8 there is room for 10 spares: one batch pending, eight queued and one
    // being written.
    auto [intents_spare_tx, intents_spare_rx] = bounded_channel<TradeIntentBatch>(spares);
    auto [lobs_spare_tx, lobs_spare_rx] = bounded_channel<LobSnapshotBatch>(spares);
    auto [trades_spare_tx, trades_spare_rx] = bounded_channel<TradeRecordBatch>(spares);
    auto inputs = [&](const std::filesystem::path& dir, PersistenceStream stream) {
        // The closure copies writer_lost_rows and the index, not a reference to the engine, since
        // it runs on the writer thread. The add is atomic because the engine may read the slot
        // meanwhile.
        CountLostRows count_lost = [lost = engine.writer_lost_rows, k = static_cast<std::size_t>(stream)](
                                       std::uint64_t rows) { (*lost)[k].fetch_add(rows, std::memory_order_relaxed); };
        return WriterInputs{dir, manifest, config.row_group_target_rows, config.file_rotation_rows,
                            config.compression_level, std::move(count_lost)};
    };

    PersistenceWriters writers;
    const WriterBodies& bodies = engine.persistence_writer_bodies;
    // All three writers start even if a stream is switched off; that one just finds no batches
    // until its channel closes. The bodies are copied, so the engine can use them again for the
    // next run.
    writers.intents_thread =
        spawn_writer(intents_names, bodies.intents, std::move(intents_rx), std::move(intents_spare_tx),
                     inputs(run.trade_intents_dir, PersistenceStream::TradeIntents));
    writers.lobs_thread = spawn_writer(lobs_names, bodies.lobs, std::move(lobs_rx), std::move(lobs_spare_tx),
                                       inputs(run.lob_snapshots_dir, PersistenceStream::LobSnapshots));
    writers.trades_thread =
        spawn_writer(trades_names, bodies.trades, std::move(trades_rx), std::move(trades_spare_tx),
                     inputs(run.trade_records_dir, PersistenceStream::TradeRecords));
    writers.intents_tx = std::move(intents_tx);
    writers.lobs_tx = std::move(lobs_tx);
    writers.trades_tx = std::move(trades_tx);
    writers.intents_spares = std::move(intents_spare_rx);
    writers.lobs_spares = std::move(lobs_spare_rx);
    writers.trades_spares = std::move(trades_spare_rx);

    // Without this, the first rows would be aged from the previous run's last hand-over, or from
    // the initial value, and be due too soon.
    engine.last_wall_flush = engine.platform->now();
    engine.wall_check_countdown = 0;
    // The runtime is set only after every writer has started, so code that finds it present may
    // rely on all its parts.
    PersistenceRuntime& runtime = engine.persistence_runtime.emplace();
    // run_id must be copied before the next line moves run away.
    runtime.run_id = run.run_id;
    runtime.run = std::move(run);
    runtime.run_manifest = std::move(manifest);
    runtime.writers = std::move(writers);
    return {};
}

void flush_persistence_now(Engine& engine) {
    if (!engine.persistence_runtime || !engine.persistence_runtime->writers) return;
    PersistenceWriters& w = *engine.persistence_runtime->writers;
    auto& streams = engine.persistence_streams;
    // The indexes 0, 1 and 2 must agree with the numeric values of PersistenceStream, by which
    // hand_over and persistence_dropped_rows find the same entries.
    flush_now(engine.pending_intent_rows, w.intents_tx, w.intents_spares, streams[0],
              PersistenceStream::TradeIntents);
    flush_now(engine.pending_lob_rows, w.lobs_tx, w.lobs_spares, streams[1], PersistenceStream::LobSnapshots);
    flush_now(engine.pending_trade_rows, w.trades_tx, w.trades_spares, streams[2],
              PersistenceStream::TradeRecords);
}

void stop_persistence(Engine& engine) {
    if (!engine.persistence_runtime) return;
    // The flush needs the senders, so it comes before the runtime is taken out of the engine.
    flush_persistence_now(engine);
    PersistenceRuntime runtime = std::move(*engine.persistence_runtime);
    // Moving from an optional leaves it engaged, so the reset is what makes the engine report no
    // open run.
    engine.persistence_runtime.reset();

    if (runtime.writers) {
        PersistenceWriters& w = *runtime.writers;
        // Closing the channels tells each writer to write what is queued,
        // close and register its file, and end.
        w.intents_tx = {};
        w.lobs_tx = {};
        w.trades_tx = {};
        // Joining starts only after all three channels are closed, so the writers finish side by
        // side and the wait is about that of the slowest.
        for (std::jthread* thread : {&w.intents_thread, &w.lobs_thread, &w.trades_thread}) {
            if (thread->joinable()) thread->join();
        }
    }
    bool closed = true;
    // The writers register their last files as they end, so the manifest may be closed only after
    // the joins.
    if (runtime.run_manifest) closed = finalize_manifest(*runtime.run_manifest);
    if (runtime.run && closed) {
        std::error_code ignored;
        std::filesystem::remove(runtime.run->lock_path, ignored);
    }
}

std::chrono::nanoseconds pending_rows_due_in(const Engine& engine) noexcept {
    using std::chrono::nanoseconds;
    // The maximum tells a waiting caller that pending rows set no deadline.
    if (!engine.persistence_runtime || !engine.persistence_runtime->writers || !rows_pending(engine)) {
        return nanoseconds::max();
    }
    const nanoseconds waited = engine.platform->now() - engine.last_wall_flush;
    const nanoseconds bound = wall_bound(engine);
    // Uses the same bound and starting point as wall_interval_due, so both agree on when rows are
    // due. With a bound of 500 ms and 200 ms gone, 300 ms remain.
    return waited >= bound ? nanoseconds(0) : bound - waited;
}

void flush_persistence_batches(Engine& engine, std::uint64_t now_us, bool read_wall_clock) {
    if (!engine.persistence_runtime || !engine.persistence_runtime->writers) return;
    PersistenceWriters& w = *engine.persistence_runtime->writers;
    auto& streams = engine.persistence_streams;

    bool pressure = false;
    // These states come from earlier hand-overs. One stream under pressure shortens the interval
    // for all three to 1000 microseconds.
    for (const auto& s : streams) pressure = pressure || s.channel_state != ChannelState::Normal;
    engine.effective_flush_interval_us = pressure ? 1000 : saturating_mul(engine.persistence.flush_interval_ms, 1000);
    const std::uint64_t since = now_us > engine.last_flush_time_us ? now_us - engine.last_flush_time_us : 0;
    const bool engine_interval_due = !engine.flush_interval_on_wall_clock && since >= engine.effective_flush_interval_us;
    // Asked once for all streams, because a true answer restarts the wall-clock age and a second
    // call would then say no. When engine time is already due, the wall clock is neither read nor
    // reset.
    const bool interval_due = engine_interval_due || wall_interval_due(engine, read_wall_clock);

    bool flushed = hand_over(engine, engine.pending_intent_rows, w.intents_tx, w.intents_spares,
                             PersistenceStream::TradeIntents, interval_due, now_us);
    // The |= evaluates its right side even when flushed is already true; with || a later stream
    // would miss its turn.
    flushed |= hand_over(engine, engine.pending_lob_rows, w.lobs_tx, w.lobs_spares, PersistenceStream::LobSnapshots,
                         interval_due, now_us);
    flushed |= hand_over(engine, engine.pending_trade_rows, w.trades_tx, w.trades_spares,
                         PersistenceStream::TradeRecords, interval_due, now_us);
    // One stream going out restarts engine time for all. If intents reach their threshold, waiting
    // trades begin a new interval, but their wall-clock bound is unaffected.
    if (flushed) engine.last_flush_time_us = now_us;

    ChannelState worst = ChannelState::Normal;
    // std::max depends on the ChannelState values rising with severity.
    for (const auto& s : streams) worst = std::max(worst, s.channel_state);
    if (worst == ChannelState::HardBp) engine.platform->yield_now();
}

}  // namespace qorv::engine
