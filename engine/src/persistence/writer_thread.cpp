/*
 * Drains batches from a channel into numbered Parquet files, with one loop shared by three
 * streams. Each batch becomes columns and goes to the open file; a row group closes by row count
 * or age, and a file by row count or number of row groups. A finished file is reported through a
 * callback before its journal may be deleted. Failures do not end the loop: lost rows are counted
 * and the error is logged. When the channel disconnects, the last file is closed and the loop
 * returns. The loop's state belongs to the one thread that runs it, so it takes no locks.
 */
#include "persistence/writer_thread.hpp"

#include <pthread.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "parquet/journal.hpp"
#include "persistence/lob_snapshot_stream.hpp"
#include "persistence/trade_intent_stream.hpp"
#include "persistence/trade_record_stream.hpp"

namespace qorv::engine {

namespace {

constexpr std::string_view kTarget = "qorv_engine::persistence::writer_thread";

// The one loop of the three writers; `Stream` gives the row type, the
// columns, the names and the log texts.
template <class Stream>
class WriterLoop {
public:
    using Clock = std::chrono::steady_clock;

    // Both callbacks are called on the thread that calls run, so a slow one holds up writing.
    // Either may be empty: without count_lost, losses only reach the log, and without
    // register_file, journals stay on disk.
    WriterLoop(std::filesystem::path stream_dir, RegisterFinishedFile register_file, CountLostRows count_lost,
               std::uint64_t row_group_target_rows, std::uint64_t file_rotation_rows,
               std::int32_t compression_level, std::chrono::milliseconds max_row_group_age, bool row_group_journal)
        : stream_dir_(std::move(stream_dir)),
          register_file_(std::move(register_file)),
          count_lost_(std::move(count_lost)),
          row_group_target_rows_(row_group_target_rows),
          file_rotation_rows_(file_rotation_rows),
          compression_level_(compression_level),
          max_row_group_age_(max_row_group_age),
          row_group_journal_(row_group_journal) {}

    using Batch = typename Stream::Batch;

    void run(Receiver<Batch>& receiver, Sender<Batch>& spares) {
        for (;;) {
            // While a row group is in progress the wait ends at its deadline;
            // otherwise the thread blocks until the next batch.
            if (open_ && rows_in_row_group_ > 0) {
                // One reading serves both the check and the subtraction, so the timeout passed on
                // is always above zero.
                const auto now = Clock::now();
                if (now >= row_group_deadline_) {
                    close_row_group_by_age();
                    continue;
                }
                auto got = receiver.recv_timeout(row_group_deadline_ - now);
                if (got.status == RecvTimeoutStatus::Timeout) {
                    close_row_group_by_age();
                    continue;
                }
                // Leaving the loop here still saves the row group in progress, through the close
                // after the loop.
                if (got.status == RecvTimeoutStatus::Disconnected) {
                    break;
                }
                // The batch is only read here, so its vector can then be moved to the spares
                // channel with its rows still inside. The result of that send is ignored: a batch
                // that cannot be handed back costs a reuse, not data.
                handle(*got.item);
                (void)spares.try_send(std::move(*got.item));
            } else {
                // With no rows waiting in a row group there is no deadline to keep, so an idle
                // writer does not wake up.
                auto batch = receiver.recv();
                if (!batch) {
                    break;
                }
                handle(*batch);
                (void)spares.try_send(std::move(*batch));
            }
        }
        // Reached only after a disconnect; a row group below its target size is written out here.
        close_and_register();
    }

private:
    struct OpenFile {
        parquet::FileWriter writer;
        std::filesystem::path path;
    };

    // Writes one batch and then closes whatever has become full. The batch is written before any
    // limit is checked, so limits are thresholds that a batch may overshoot.
    void handle(const Batch& batch) {
        if (batch.empty()) {
            return;
        }
        // Files are opened by the first batch that has rows, so a stream without rows leaves no
        // file. If opening fails, this batch is lost and the next one tries again under the same
        // file number.
        if (!open_) {
            if (auto opened = open_file(); !opened) {
                report_failure<Stream::create_failed>(create_failure_logged_, opened.error(), batch.size());
                return;
            }
        }
        // A failed conversion loses this batch alone; the open file and its row group have not
        // been touched.
        auto columns = columns_.convert(batch);
        if (!columns) {
            report_failure<Stream::write_failed>(write_failure_logged_, columns.error(), batch.size());
            return;
        }
        parquet::FileWriter& writer = open_->writer;
        // Needed for the loss count below. With 1000 rows held before, a batch of 500 and 800 held
        // after the failure, 1000 + 500 - 800 = 700 rows are lost, more than the batch itself.
        const std::uint64_t before = writer.rows();
        if (auto written = writer.write(**columns); !written) {
            // The batch is lost, and with it a full row group that the write
            // had to close on the way and could not: whatever the writer no
            // longer holds.
            report_failure<Stream::write_failed>(write_failure_logged_, written.error(),
                                                 before + batch.size() - writer.rows());
            // The writer may have dropped or closed rows during the failed write, so the loop's
            // own count is taken afresh from it.
            rows_in_row_group_ = writer.rows_in_row_group();
            rotate_at_row_group_limit();
            return;
        }
        // The deadline is set by the batch that starts the row group and is not pushed back by
        // later ones; otherwise a steady trickle of small batches could keep rows off the disk
        // without end.
        if (rows_in_row_group_ == 0) {
            row_group_deadline_ = Clock::now() + max_row_group_age_;
        }
        rows_in_file_ += batch.size();
        rows_in_row_group_ += batch.size();
        // With a target of 1000 and batches of 300, the fourth batch brings the count to 1200 and
        // closes the row group.
        if (rows_in_row_group_ >= row_group_target_rows_) {
            close_row_group();
        }
        // Comes after the row group check, so a batch that reaches both limits has its row group
        // flushed first and the file closed next.
        if (rows_in_file_ >= file_rotation_rows_) {
            rotate();
        } else {
            rotate_at_row_group_limit();
        }
    }

    // The row group in progress goes to disk; rows it cannot take are lost.
    void close_row_group() {
        // Reset whether or not the flush succeeds. A count left above zero would make run find the
        // same expired deadline again and again without receiving another batch.
        rows_in_row_group_ = 0;
        // Read before the flush, which ends the row group being counted. If the flush fails, all
        // of these rows count as lost.
        const std::uint64_t pending = open_->writer.rows_in_row_group();
        if (auto flushed = open_->writer.flush(); !flushed) {
            report_failure<Stream::write_failed>(write_failure_logged_, flushed.error(), pending);
        }
    }

    // The row group that has waited long enough goes to disk.
    void close_row_group_by_age() {
        // Only the number of row groups needs checking afterwards, since closing by age adds no
        // rows to the file.
        close_row_group();
        rotate_at_row_group_limit();
    }

    // Checked wherever a row group may have closed: by count, by age, and
    // inside a write, where the file writer splits a batch at its largest
    // row group.
    void rotate_at_row_group_limit() {
        // Row groups closed by age can be tiny, so a quiet stream could gather very many of them
        // long before file_rotation_rows_ is reached.
        if (open_ && open_->writer.row_groups() >= file_rotation_row_groups) {
            rotate();
        }
    }

    // The number moves on even when closing failed, so the next file does not take the name of one
    // that recovery may still need. No new file is opened here; the next batch with rows does
    // that.
    void rotate() {
        close_and_register();
        ++file_number_;
        rows_in_file_ = 0;
        rows_in_row_group_ = 0;
    }

    Result<void> open_file() {
        auto path = stream_dir_ / stream_file_name(Stream::name, file_number_);
        // The shared properties switch the journal on; the setting of this loop then overrides
        // that.
        parquet::WriterProperties properties = parquet_writer_properties(compression_level_);
        properties.journal = row_group_journal_;
        auto writer = parquet::FileWriter::create(path, Stream::schema(), properties);
        if (!writer) {
            return unexpected(writer.error());
        }
        // The path is moved only now, after create has used it. Until this line open_ stays empty,
        // so a failed create leaves no half-open state.
        open_.emplace(OpenFile{std::move(*writer), std::move(path)});
        rows_in_file_ = 0;
        rows_in_row_group_ = 0;
        return {};
    }

    // Closes the open file, if there is one, then measures it, reports it and drops its journal,
    // in that order. A file whose close failed is not reported.
    void close_and_register() {
        if (!open_) {
            return;
        }
        // The file leaves open_ before it is closed, so whatever the outcome, no later batch can
        // reach a closed writer.
        OpenFile file = std::move(*open_);
        open_.reset();
        // Both counts are taken before the close so that a failure can be measured. With 300 rows
        // pending and 5000 on disk, a close that fails after writing them ends at 5300 and loses
        // 300 - 300 = 0; one that fails before ends at 5000 and loses 300.
        const std::uint64_t pending = file.writer.rows_in_row_group();
        const std::uint64_t on_disk = file.writer.rows_on_disk();
        if (auto closed = file.writer.close(); !closed) {
            // The row groups already on disk stay recorded in the journal,
            // from which crash recovery finishes the file.
            const std::uint64_t lost = pending - (file.writer.rows_on_disk() - on_disk);
            // The loss may be zero, but the error is logged all the same, and without the
            // once-a-second limit, since a file is closed only once.
            lose(lost);
            QORV_LOG(log::Level::Error, kTarget, Stream::close_failed, rows_lost_text(closed.error(), lost));
            return;
        }
        std::error_code error;
        // A size that cannot be read is reported as 0 bytes instead of keeping the finished file
        // from being registered.
        auto bytes = std::filesystem::file_size(file.path, error);
        if (error) {
            bytes = 0;
        }
        // The name is relative to the parent of the stream directory, for example
        // trade_intents/trade_intents_00001.parquet.
        FinishedFile finished{fmt::format("{}/{}", Stream::name, file.path.filename().string()),
                              file.writer.rows_on_disk(), static_cast<std::uint64_t>(bytes)};
        // The journal goes only after the callback has returned true; on false, or with no
        // callback, it stays beside the file. A failed removal is ignored.
        if (register_file_ && register_file_(std::move(finished))) {
            std::filesystem::remove(parquet::journal_path(file.path), error);
        }
    }

    // Zero is filtered out here, so callers may pass a computed loss without checking it.
    void lose(std::uint64_t rows) {
        if (rows > 0 && count_lost_) {
            count_lost_(rows);
        }
    }

    static std::string rows_lost_text(const std::string& error, std::uint64_t rows) {
        return fmt::format("{} ({} rows lost)", error, rows);
    }

    // Lost rows are counted every time; a kind of failure is logged at
    // once, then at most once a second while it keeps happening: a full
    // disk fails every batch.
    template <const auto& Message>
    void report_failure(std::optional<Clock::time_point>& last_logged, const std::string& error, std::uint64_t rows) {
        // Counting comes before the early return below, so the row numbers in the log can add up
        // to less than the total counted.
        lose(rows);
        const auto now = Clock::now();
        if (last_logged && now - *last_logged < std::chrono::seconds(1)) {
            return;
        }
        // Moves only when a line is logged, so steady failures still show up: at 0.0, 0.4, 0.9 and
        // 1.1 seconds, the first and the last are logged.
        last_logged = now;
        QORV_LOG(log::Level::Error, kTarget, Message, rows_lost_text(error, rows));
    }

    std::filesystem::path stream_dir_;
    RegisterFinishedFile register_file_;
    CountLostRows count_lost_;
    std::uint64_t row_group_target_rows_;
    std::uint64_t file_rotation_rows_;
    std::int32_t compression_level_;
    std::chrono::milliseconds max_row_group_age_;
    bool row_group_journal_;

    // Empty before the first batch with rows, after a rotation and after a failed open.
    std::optional<OpenFile> open_;
    std::uint32_t file_number_ = 1;
    std::uint64_t rows_in_file_ = 0;
    // Counts rows since the loop last closed a row group; above zero it also means that the
    // deadline is in force. It can exceed the writer's own count when a write splits a batch.
    std::uint64_t rows_in_row_group_ = 0;
    // Has meaning only while rows_in_row_group_ is above zero. The steady clock keeps it
    // unaffected by changes to the system time.
    Clock::time_point row_group_deadline_{};
    // Separate from the write limit, so a run of write failures cannot silence the first failure
    // to open a file.
    std::optional<Clock::time_point> create_failure_logged_;
    std::optional<Clock::time_point> write_failure_logged_;
    // Lives as long as the loop, not the file, so its buffers are reused across rotations.
    typename Stream::Columns columns_;
};

template <class Stream>
void run_writer(Receiver<typename Stream::Batch> receiver, std::filesystem::path stream_dir,
                RegisterFinishedFile register_file, std::uint64_t row_group_target_rows,
                std::uint64_t file_rotation_rows, std::int32_t compression_level, CountLostRows count_lost,
                std::chrono::milliseconds max_row_group_age, Sender<typename Stream::Batch> spares,
                bool row_group_journal) {
    // The loop borrows the channel ends, which this function owns by value, so they are released
    // when it returns.
    WriterLoop<Stream> loop(std::move(stream_dir), std::move(register_file), std::move(count_lost),
                            row_group_target_rows, file_rotation_rows, compression_level, max_row_group_age,
                            row_group_journal);
    loop.run(receiver, spares);
}

template <class Stream>
Result<std::thread> spawn_writer(Receiver<typename Stream::Batch> receiver,
                                 std::filesystem::path stream_dir, RegisterFinishedFile register_file,
                                 WriterSettings settings, CountLostRows count_lost,
                                 Sender<typename Stream::Batch> spares) {
    // std::thread throws when the system cannot start a thread; the catch turns that into an error
    // result. On success the caller owns the thread and must join or detach it.
    try {
        return std::thread([receiver = std::move(receiver), stream_dir = std::move(stream_dir),
                            register_file = std::move(register_file), settings, count_lost = std::move(count_lost),
                            spares = std::move(spares)]() mutable {
            // The system keeps 15 characters of a thread's name.
            const std::string name(std::string_view(Stream::thread_name).substr(0, 15));
            // Linux refuses a longer name outright instead of cutting it, hence the substr:
            // persistence-intents, at 19 characters, becomes persistence-int.
            pthread_setname_np(pthread_self(), name.c_str());
            run_writer<Stream>(std::move(receiver), std::move(stream_dir), std::move(register_file),
                               settings.row_group_target_rows, settings.file_rotation_rows,
                               settings.compression_level, std::move(count_lost), settings.max_row_group_age,
                               std::move(spares), settings.row_group_journal);
        });
    } catch (const std::system_error& e) {
        return unexpected(std::string(e.what()));
    }
}

}  // namespace

// Stream trade_records and number 7 give trade_records_00007.parquet. Padding keeps names in
// numerical order up to 99999; larger numbers simply get longer.
std::string stream_file_name(std::string_view stream, std::uint32_t file_number) {
    return fmt::format("{}_{:05}.parquet", stream, file_number);
}

parquet::WriterProperties parquet_writer_properties(std::int32_t compression_level) {
    parquet::WriterProperties properties;
    // The requested level passes through effective_zstd_level, so the level used may differ from
    // the configured one.
    properties.compression_level = parquet::effective_zstd_level(compression_level);
    properties.journal = true;
    return properties;
}

// Runs the loop on the calling thread and returns only once the channel has disconnected and the
// last file is closed.
void run_trade_intents_writer(Receiver<TradeIntentBatch> receiver, std::filesystem::path stream_dir,
                              RegisterFinishedFile register_file, std::uint64_t row_group_target_rows,
                              std::uint64_t file_rotation_rows, std::int32_t compression_level,
                              CountLostRows count_lost, std::chrono::milliseconds max_row_group_age,
                              Sender<TradeIntentBatch> spares, bool row_group_journal) {
    run_writer<TradeIntentStream>(std::move(receiver), std::move(stream_dir), std::move(register_file),
                                  row_group_target_rows, file_rotation_rows, compression_level, std::move(count_lost),
                                  max_row_group_age, std::move(spares), row_group_journal);
}

void run_lob_snapshots_writer(Receiver<LobSnapshotBatch> receiver, std::filesystem::path stream_dir,
                              RegisterFinishedFile register_file, std::uint64_t row_group_target_rows,
                              std::uint64_t file_rotation_rows, std::int32_t compression_level,
                              CountLostRows count_lost, std::chrono::milliseconds max_row_group_age,
                              Sender<LobSnapshotBatch> spares, bool row_group_journal) {
    run_writer<LobSnapshotStream>(std::move(receiver), std::move(stream_dir), std::move(register_file),
                                  row_group_target_rows, file_rotation_rows, compression_level, std::move(count_lost),
                                  max_row_group_age, std::move(spares), row_group_journal);
}

void run_trade_records_writer(Receiver<TradeRecordBatch> receiver, std::filesystem::path stream_dir,
                              RegisterFinishedFile register_file, std::uint64_t row_group_target_rows,
                              std::uint64_t file_rotation_rows, std::int32_t compression_level,
                              CountLostRows count_lost, std::chrono::milliseconds max_row_group_age,
                              Sender<TradeRecordBatch> spares, bool row_group_journal) {
    run_writer<TradeRecordStream>(std::move(receiver), std::move(stream_dir), std::move(register_file),
                                  row_group_target_rows, file_rotation_rows, compression_level, std::move(count_lost),
                                  max_row_group_age, std::move(spares), row_group_journal);
}

// On an error no writer runs, and the channel ends and callbacks passed in are destroyed, so
// another try needs new ones.
Result<std::thread> spawn_trade_intents_writer(Receiver<TradeIntentBatch> receiver, std::filesystem::path stream_dir,
                                               RegisterFinishedFile register_file, WriterSettings settings,
                                               CountLostRows count_lost, Sender<TradeIntentBatch> spares) {
    return spawn_writer<TradeIntentStream>(std::move(receiver), std::move(stream_dir), std::move(register_file),
                                           settings, std::move(count_lost), std::move(spares));
}

Result<std::thread> spawn_lob_snapshots_writer(Receiver<LobSnapshotBatch> receiver, std::filesystem::path stream_dir,
                                               RegisterFinishedFile register_file, WriterSettings settings,
                                               CountLostRows count_lost, Sender<LobSnapshotBatch> spares) {
    return spawn_writer<LobSnapshotStream>(std::move(receiver), std::move(stream_dir), std::move(register_file),
                                           settings, std::move(count_lost), std::move(spares));
}

// The settings are copied into the thread, so later changes to the caller's WriterSettings have no
// effect on it.
Result<std::thread> spawn_trade_records_writer(Receiver<TradeRecordBatch> receiver, std::filesystem::path stream_dir,
                                               RegisterFinishedFile register_file, WriterSettings settings,
                                               CountLostRows count_lost, Sender<TradeRecordBatch> spares) {
    return spawn_writer<TradeRecordStream>(std::move(receiver), std::move(stream_dir), std::move(register_file),
                                           settings, std::move(count_lost), std::move(spares));
}

}  // namespace qorv::engine
