/*
 * Drives the stream writers through real channels, threads and files, then checks what they
 * registered, counted as lost and logged against what an independent reader finds on disk. Many
 * tests hand their batches to run_writer, which sends them, closes the channel and joins the
 * thread before it returns. Tests that must act in the middle of a run make the channel and spawn
 * the writer themselves. They too close the sender and join before they read the plain vectors
 * that the registration callback fills. The file size limit and the captured stderr belong to the
 * whole process, so a test that changes them puts them back once its writer has ended.
 */
#include "persistence/writer_thread.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "parquet/journal.hpp"
#include "parquet/independent_reader.hpp"
#include "support/temp_dir.hpp"
#include "writer_run.hpp"

namespace qorv::engine {
namespace {

// n trade rows numbered from `first`.
TradeRecordBatch trades(std::uint64_t first, std::size_t n) {
    TradeRecordBatch batch;
    for (std::size_t i = 0; i < n; ++i) {
        TradeRecordRow row;
        // Sequence and trade id run together, so trades(3, 3) holds 3, 4, 5. Tests that send
        // adjoining ranges can then find a lost or doubled row from the sequence column alone.
        row.sequence = first + i;
        row.trade_id = first + i;
        row.price = 100.0;
        row.quantity = 1;
        row.result_code = 1;
        batch.push_back(row);
    }
    return batch;
}

// The same rows with order ids that neither their encoding nor the
// compressor can shrink much, for tests whose row groups must take room on
// disk.
TradeRecordBatch noisy_trades(std::uint64_t first, std::size_t n) {
    TradeRecordBatch batch = trades(first, n);
    // Seeding with `first` makes the same arguments give the same rows, which the journal test
    // needs when it compares the files of two runs byte for byte.
    std::mt19937_64 noise(first);
    for (auto& row : batch) {
        row.buyer_order_id = noise();
        row.seller_order_id = noise();
    }
    return batch;
}

// The search resumes one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Both helpers look directly in dir_. Tests that write to a subdirectory have to read it back by
// its own path.
class WriterThreadTest : public testing_support::TempDirTest {
protected:
    std::vector<long long> row_groups_of(const std::string& file) {
        const auto read = testing_support::read_back(dir_ / file);
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so
        // need a void function. After a failed read the caller still gets a list to compare.
        EXPECT_TRUE(read.ok) << read.error;
        return testing_support::row_group_rows(read.json);
    }
    std::vector<std::string> files_on_disk() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        // directory_iterator gives entries in no specified order, so the names are sorted before a
        // test compares them.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Fifteen rows go in. The file limit of 12 is met exactly by the fourth batch, so the fifth opens
// file two, and the end of the channel closes that file with 3 rows.
TEST_F(WriterThreadTest, closes_row_groups_and_rotates_files_at_the_configured_row_counts) {
    // Batches of 3 rows, row groups at 5 rows, files at 12 rows.
    std::vector<TradeRecordBatch> batches;
    for (std::uint64_t b = 0; b < 5; ++b) {
        batches.push_back(trades(b * 3, 3));
    }
    // The settings are, in order, the rows of a row group, the rows of a file and the compression
    // level.
    const auto files = testing::run_writer(spawn_trade_records_writer, dir_, std::move(batches), WriterSettings{5, 12, 3});

    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "trade_records/trade_records_00001.parquet");
    EXPECT_EQ(files[0].rows, 12u);
    EXPECT_EQ(files[1].name, "trade_records/trade_records_00002.parquet");
    EXPECT_EQ(files[1].rows, 3u);
    // Compared after whole batches: 6-row groups, closed after the 2nd and 4th batch.
    EXPECT_EQ(row_groups_of("trade_records_00001.parquet"), (std::vector<long long>{6, 6}));
    EXPECT_EQ(row_groups_of("trade_records_00002.parquet"), (std::vector<long long>{3}));
    const auto second = testing_support::read_back(dir_ / "trade_records_00002.parquet");
    // The fifth batch is trades(12, 3). Seeing exactly 12 to 14 here shows that the rotation
    // neither dropped nor repeated a row at the boundary. The reader gives these integers as JSON
    // strings.
    EXPECT_EQ(testing_support::column_values(second.json, "sequence"), nlohmann::json::parse(R"(["12","13","14"])"));
}

// The file limit of a billion rows is out of reach in both cases, so the number of row groups
// alone can cause the rotation. The first file must hold file_rotation_row_groups one-row groups
// and the second the other 5.
TEST_F(WriterThreadTest, a_file_is_rotated_at_its_row_group_limit_whether_row_groups_close_by_count_or_by_age) {
    move_to_memory();  // every row group is synced twice
    // One row per batch and per row group, a few more than a file holds.
    const std::size_t rows = file_rotation_row_groups + 5;
    struct Case {
        std::string what;
        WriterSettings settings;
    };
    // by_count closes a group at one row, which a single batch meets. by_age sets the row limit
    // out of reach and leaves the closing to the age of zero set on the next line.
    std::vector<Case> cases{{"by_count", {1, 1'000'000'000, 3}}, {"by_age", {1'000'000'000, 1'000'000'000, 3}}};
    cases[1].settings.max_row_group_age = std::chrono::milliseconds(0);
    for (const auto& [what, settings] : cases) {
        const auto stream_dir = dir_ / what;
        std::filesystem::create_directories(stream_dir);
        std::vector<TradeRecordBatch> batches;
        for (std::size_t i = 0; i < rows; ++i) {
            batches.push_back(trades(i, 1));
        }
        const auto files = testing::run_writer(spawn_trade_records_writer, stream_dir, std::move(batches), settings);

        const std::vector<std::size_t> expected{file_rotation_row_groups, 5};
        // Fatal, because the loop below indexes `expected` by file number and would run past its
        // end if there were a third file.
        ASSERT_EQ(files.size(), expected.size()) << what;
        // Carries the expected sequence from one file to the next. The second file has to start at
        // file_rotation_row_groups, so checking the files separately still covers the join between
        // them.
        long long next = 0;
        for (std::size_t f = 0; f < files.size(); ++f) {
            const std::string name = stream_file_name("trade_records", static_cast<std::uint32_t>(f + 1));
            EXPECT_EQ(files[f].name, "trade_records/" + name) << what;
            EXPECT_EQ(files[f].rows, expected[f]) << what;
            const auto read = testing_support::read_back(stream_dir / name, "sequence");
            ASSERT_TRUE(read.ok) << what << ": " << read.error;
            EXPECT_TRUE(testing_support::ordinals_are_indexes(read.json, expected[f])) << what << ", " << name;
            EXPECT_TRUE(testing_support::counts_up(read.json, "sequence", next, expected[f])) << what << ", " << name;
            next += static_cast<long long>(expected[f]);
        }
    }
}

// Limits are compared after a whole batch, so zero does not mean a group per row: the batch of two
// rows stays together as one group in one file.
TEST_F(WriterThreadTest, zero_thresholds_close_a_row_group_and_a_file_per_batch) {
    const auto files =
        testing::run_writer(spawn_trade_records_writer, dir_, {trades(0, 2), trades(2, 1)}, WriterSettings{0, 0, 3});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].rows, 2u);
    EXPECT_EQ(files[1].name, "trade_records/trade_records_00002.parquet");
    EXPECT_EQ(row_groups_of("trade_records_00001.parquet"), (std::vector<long long>{2}));
}

TEST_F(WriterThreadTest, empty_batches_create_no_file_and_a_run_without_rows_registers_nothing) {
    auto files = testing::run_writer(spawn_trade_records_writer, dir_, {TradeRecordBatch{}, TradeRecordBatch{}});
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(files_on_disk().empty());

    files = testing::run_writer(spawn_trade_records_writer, dir_, {});
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(files_on_disk().empty());

    // The empty batch ahead of the row must not use up a file number, so the row still lands in
    // file 00001.
    files = testing::run_writer(spawn_trade_records_writer, dir_, {TradeRecordBatch{}, trades(0, 1)});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "trade_records/trade_records_00001.parquet");
}

TEST_F(WriterThreadTest, a_missing_directory_loses_batches_until_it_exists_then_starts_at_file_one) {
    log::install(*log::parse_filter("info"), false);
    const auto stream_dir = dir_ / "trade_records";
    // A rendezvous channel: each send returns only once the writer has taken
    // the batch, so when the next send returns, the previous batch is handled.
    auto [sender, receiver] = bounded_channel<TradeRecordBatch>(0);
    // A plain vector is enough here, since the test reads it after the join.
    std::vector<FinishedFile> files;
    std::atomic<std::uint64_t> lost{0};
    ::testing::internal::CaptureStderr();
    // Taken before the writer exists, so the span measured below covers every failure the writer
    // can log.
    const auto began = std::chrono::steady_clock::now();
    auto thread = spawn_trade_records_writer(
        std::move(receiver), stream_dir,
        [&](FinishedFile f) {
            files.push_back(std::move(f));
            return true;
        },
        {}, [&](std::uint64_t rows) { lost += rows; });
    ASSERT_TRUE(thread);
    // As a full disk fails every batch: each is lost and counted, and the
    // failure is logged at once, then at most once a second.
    constexpr std::uint64_t failing_batches = 200;
    // Two rows in each of 200 batches make the 400 lost rows expected below. The sends succeed
    // although the writes fail: the writer keeps taking batches.
    for (std::uint64_t b = 0; b < failing_batches; ++b) {
        ASSERT_FALSE(sender.send(trades(2 * b, 2)));
    }
    ASSERT_FALSE(sender.send(TradeRecordBatch{}));  // the last failing batch has been handled
    const auto failing_for = std::chrono::steady_clock::now() - began;
    // This must come after the empty batch was taken. Were the directory made earlier, the last
    // failing batch could still find it and be written, and the count would be 398 instead of 400.
    std::filesystem::create_directories(stream_dir);
    ASSERT_FALSE(sender.send(trades(1000, 3)));
    { auto closing = std::move(sender); }
    thread->join();
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(lost.load(), 2 * failing_batches);
    // The first failure is logged at once and later ones at least a second apart, so 2.4 seconds
    // of failing allow 1 + 2 = 3 lines. Rounding the seconds down is therefore still a fair upper
    // bound.
    const std::size_t lines =
        count_of(logged, "trades writer create failed: No such file or directory (2 rows lost)\n");
    EXPECT_GE(lines, 1u) << logged;
    EXPECT_LE(lines, 1 + std::chrono::duration_cast<std::chrono::seconds>(failing_for).count()) << logged;
    // Equal counts mean that the writer logged no error with another text or another row count: a
    // line gives the 2 rows of its own batch, not a running total.
    EXPECT_EQ(count_of(logged, "ERROR qorv_engine::persistence::writer_thread"), lines) << logged;
    ASSERT_EQ(files.size(), 1u);
    // The 200 failed creations did not advance the file number.
    EXPECT_EQ(files[0].name, "trade_records/trade_records_00001.parquet");
    EXPECT_EQ(files[0].rows, 3u);
}

TEST_F(WriterThreadTest, a_file_whose_footer_cannot_be_written_is_logged_and_not_registered) {
    log::install(*log::parse_filter("info"), false);
    // Files may not grow past 4 KiB: the magic and the captured log fit, the
    // row group of 5000 trades written at the end of the stream does not.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG, whose text is "File too
    // large". By default the signal would end the test process.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered. An unprivileged process can raise it again up to the hard
    // limit, which is what makes the restore below possible.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ::testing::internal::CaptureStderr();
    // Two random 64-bit ids in each of 5000 rows come to 80000 bytes that do not compress, far
    // beyond the 4096 allowed.
    const auto files = testing::run_writer(spawn_trade_records_writer, dir_, {noisy_trades(0, 5000)});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_TRUE(files.empty());
    // The one row group held the whole stream, so its failure at closing loses all 5000 rows and
    // is reported once.
    EXPECT_EQ(count_of(logged, "trades writer close failed: File too large (5000 rows lost)\n"), 1u) << logged;
    // What is on disk ends after the last whole row group: here only the magic.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "trade_records_00001.parquet"), 4u);
}

TEST_F(WriterThreadTest, rows_reach_the_disk_by_age_without_more_batches_and_the_journal_goes_with_registration) {
    const auto file = dir_ / "trade_records_00001.parquet";
    auto [sender, receiver] = bounded_channel<TradeRecordBatch>(4);
    std::vector<FinishedFile> files;
    WriterSettings settings;
    settings.max_row_group_age = std::chrono::milliseconds(100);
    auto thread = spawn_trade_records_writer(std::move(receiver), dir_,
                                             [&](FinishedFile f) {
                                                 files.push_back(std::move(f));
                                                 return true;
                                             },
                                             settings);
    ASSERT_TRUE(thread);
    ASSERT_FALSE(sender.send(trades(0, 3)));
    // Far below the row count of a row group, and nothing else arrives: the
    // age alone puts the three rows on disk, recorded in the journal.
    const auto journal = parquet::journal_path(file);
    // Reads the journal afresh at each call. A journal that does not exist yet gives no bytes, and
    // one that does not decode counts as zero groups, so the loop below can poll from the start
    // without treating either as a failure.
    auto recorded_groups = [&] {
        std::ifstream in(journal, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const auto decoded = parquet::decode_journal(bytes);
        return decoded ? decoded->row_groups.size() : 0;
    };
    // The deadline only bounds a failing run. A passing run leaves the loop as soon as the group
    // is recorded, a little after the age of 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recorded_groups() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(recorded_groups(), 1u);
    // Sent after the first group is known to be closed, so these two rows must form a group of
    // their own in the same file, hence {3, 2} below and not {5}.
    ASSERT_FALSE(sender.send(trades(3, 2)));
    { auto closing = std::move(sender); }
    thread->join();

    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rows, 5u);
    EXPECT_EQ(row_groups_of("trade_records_00001.parquet"), (std::vector<long long>{3, 2}));
    // The callback returned true, and the journal that was polled above is gone. The test without
    // the journal shows the other outcome, where a refused registration leaves the journal in
    // place.
    EXPECT_EQ(files_on_disk(), std::vector<std::string>{"trade_records_00001.parquet"});
}

// The writer owns a batch only while it writes it: then the batch goes
// back, rows and all, for the engine to fill again; what finds the way back
// full is freed, and the writer goes on.
TEST_F(WriterThreadTest, each_written_batch_goes_back_whole_as_a_spare_until_the_spares_are_full) {
    auto [sender, receiver] = bounded_channel<TradeRecordBatch>(8);
    // Room for two spares against three batches: the third is sure to find it full, since nothing
    // is taken out until the writer has ended.
    auto [spares_tx, spares] = bounded_channel<TradeRecordBatch>(2);
    std::vector<FinishedFile> files;
    auto thread = spawn_trade_records_writer(std::move(receiver), dir_,
                                             [&](FinishedFile f) {
                                                 files.push_back(std::move(f));
                                                 return true;
                                             },
                                             WriterSettings{}, {}, std::move(spares_tx));
    ASSERT_TRUE(thread);
    // The batches hold 2, 3 and 4 rows starting at 0, 10 and 20. Their sizes and numbers differ,
    // so a spare that came back cut short or out of order would not compare equal. Together they
    // make the 9 rows of the file.
    for (std::uint64_t b = 0; b < 3; ++b) ASSERT_FALSE(sender.send(trades(10 * b, 2 + b)));
    { auto closing = std::move(sender); }
    thread->join();

    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rows, 9u);
    // Spares are read after the join. The writer's sender is gone by then, so once the two spares
    // are out, the channel reports Disconnected and not just that it is empty.
    EXPECT_EQ(spares.try_recv().item, trades(0, 2));
    EXPECT_EQ(spares.try_recv().item, trades(10, 3));
    EXPECT_EQ(spares.try_recv().status, RecvStatus::Disconnected) << "the third batch found the spares full";
}

TEST_F(WriterThreadTest, rows_that_cannot_reach_the_disk_are_counted_and_logged_at_once_and_the_rest_reads_back) {
    log::install(*log::parse_filter("info"), false);
    // Files may not grow past 96 KiB; every batch is a row group of its own.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // 96 KiB is 98304 bytes, and the random ids of one batch alone take 1000 * 16 = 16000. No more
    // than six of the sixty row groups can fit, so losses begin early in the stream.
    small.rlim_cur = 96 * 1024;
    // Atomic because the sending loop reads it while the writer is still running.
    std::atomic<std::uint64_t> lost{0};
    std::vector<FinishedFile> files;
    // With no buffer the sends keep pace with the writer. With room for all sixty batches, the
    // loop could end before the first loss was counted.
    auto [sender, receiver] = bounded_channel<TradeRecordBatch>(0);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto thread = spawn_trade_records_writer(
        std::move(receiver), dir_,
        [&](FinishedFile f) {
            files.push_back(std::move(f));
            return true;
        },
        WriterSettings{0, 1000000, 3}, [&](std::uint64_t rows) { lost += rows; });
    ASSERT_TRUE(thread);
    std::uint64_t sent = 0;
    bool lost_while_running = false;
    for (std::uint64_t b = 0; b < 60; ++b) {
        ASSERT_FALSE(sender.send(noisy_trades(sent, 1000)));
        sent += 1000;
        // Remembers a loss seen inside the loop, which the total read after the join could not
        // tell apart from one counted at closing.
        lost_while_running = lost_while_running || lost > 0;
    }
    { auto closing = std::move(sender); }
    thread->join();
    // The limit has to go before finish_from_journal below, which needs room to complete a file
    // whose footer did not fit.
    setrlimit(RLIMIT_FSIZE, &old);
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_GT(lost.load(), 0u);
    EXPECT_TRUE(lost_while_running) << "the loss shows while the stream still runs";
    EXPECT_GE(count_of(logged, "trades write_batch failed: File too large (1000 rows lost)"), 1u) << logged;
    // Every row sent is either lost or in a row group a reader finds: read
    // through the registration, or once the file is finished from its
    // journal when even the footer did not fit.
    const auto path = dir_ / "trade_records_00001.parquet";
    std::uint64_t readable = 0;
    // No registration means that the footer failed too. The row groups already whole on disk were
    // not counted as lost, because the journal still makes them readable, so their number has to
    // come from finishing the file.
    if (files.empty()) {
        const auto finished = parquet::finish_from_journal(path);
        ASSERT_TRUE(finished) << finished.error();
        readable = finished->rows;
    } else {
        ASSERT_EQ(files.size(), 1u);
        readable = files[0].rows;
    }
    const auto read = testing_support::read_back(path);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.json["rows"].size(), readable);
    // The balance that catches both a silent loss and a double count: if five batches reached the
    // disk, 5000 + 55000 must equal the 60000 sent.
    EXPECT_EQ(readable + lost.load(), sent);
}

TEST_F(WriterThreadTest, each_stream_names_its_files_and_log_lines_after_itself) {
    log::install(*log::parse_filter("info"), false);
    const auto missing = dir_ / "missing";
    ::testing::internal::CaptureStderr();
    // One batch per writer, so the limit on repeated log lines plays no part and exactly one line
    // is due from each. The log calls the streams "intents" and "lobs", while their files use the
    // longer names checked below.
    testing::run_writer(spawn_trade_intents_writer, missing, {TradeIntentBatch{TradeIntentRow{}}});
    testing::run_writer(spawn_lob_snapshots_writer, missing, {LobSnapshotBatch{LobSnapshotRow{}}});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(logged, "intents writer create failed: No such file or directory"), 1u) << logged;
    EXPECT_EQ(count_of(logged, "lobs writer create failed: No such file or directory"), 1u) << logged;

    const auto intents = testing::run_writer(spawn_trade_intents_writer, dir_, {TradeIntentBatch{{}}});
    const auto lobs = testing::run_writer(spawn_lob_snapshots_writer, dir_, {LobSnapshotBatch{{}}});
    ASSERT_EQ(intents.size(), 1u);
    ASSERT_EQ(lobs.size(), 1u);
    EXPECT_EQ(intents[0].name, "trade_intents/trade_intents_00001.parquet");
    EXPECT_EQ(lobs[0].name, "lob_snapshots/lob_snapshots_00001.parquet");
}

TEST_F(WriterThreadTest, compression_levels_outside_one_to_twenty_two_write_the_bytes_of_level_three) {
    // Writes the same 20000 rows into a directory of its own per level and returns the file's
    // bytes. Comparing them works because nothing but the level differs between runs, so a file
    // must not hold anything that varies by run, such as a time or its path.
    auto file_at_level = [&](std::int32_t level) {
        const auto stream_dir = dir_ / ("level" + std::to_string(level));
        std::filesystem::create_directories(stream_dir);
        testing::run_writer(spawn_trade_records_writer, stream_dir, {trades(0, 20000)}, WriterSettings{10000, 500000, level});
        std::ifstream in(stream_dir / "trade_records_00001.parquet", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string level_3 = file_at_level(3);
    // A file that could not be opened reads as an empty string, and two empty strings would make
    // the comparisons below pass.
    ASSERT_FALSE(level_3.empty());
    for (std::int32_t level : {0, -5, 23}) {
        EXPECT_EQ(file_at_level(level), level_3) << level;
    }
    // The two ends of the accepted range must change the bytes, or the loop above would also pass
    // for a writer that ignored the level.
    EXPECT_NE(file_at_level(22), level_3);
    EXPECT_NE(file_at_level(1), level_3);
}

// A writer without the journal syncs nothing and leaves nothing beside its
// files, even when a registration fails (with the journal, that file's
// journal stays for crash recovery); the files are the same bytes.
TEST_F(WriterThreadTest, without_the_journal_the_files_are_the_same_bytes_and_nothing_is_left_beside_them) {
    // Returns the sorted names of what is in the directory, followed by the contents of the two
    // Parquet files. A failed spawn gives an empty list, which the size checks below then report.
    auto write = [&](bool journal) {
        const auto stream_dir = dir_ / (journal ? "with" : "without");
        std::filesystem::create_directories(stream_dir);
        auto [sender, receiver] = bounded_channel<TradeRecordBatch>(4);
        // Eight batches of 5000 rows make 40000. The first file rotates at 25000 and the second
        // gets the remaining 15000.
        WriterSettings settings{10000, 25000, 3};
        settings.row_group_journal = journal;
        std::size_t registrations = 0;
        // The first file's registration fails, the second's succeeds.
        auto thread = spawn_trade_records_writer(std::move(receiver), stream_dir,
                                                 [&](FinishedFile) { return ++registrations > 1; }, settings);
        EXPECT_TRUE(thread);
        if (!thread) return std::vector<std::string>{};
        for (std::uint64_t first = 0; first < 40000; first += 5000) {
            EXPECT_FALSE(sender.send(noisy_trades(first, 5000)));
        }
        { auto closing = std::move(sender); }
        thread->join();
        EXPECT_EQ(registrations, 2u);
        std::vector<std::string> contents;
        for (const char* name : {"trade_records_00001.parquet", "trade_records_00002.parquet"}) {
            std::ifstream in(stream_dir / name, std::ios::binary);
            contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(stream_dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        // Names go in front, so the contents start at an index that depends on how many files were
        // found: 3 with the leftover journal, 2 without. That is why without[2] is compared with
        // with[3].
        contents.insert(contents.begin(), names.begin(), names.end());
        return contents;
    };
    const auto with = write(true);
    const auto without = write(false);
    ASSERT_EQ(with.size(), 5u);
    EXPECT_EQ(with[0], "trade_records_00001.parquet");
    // The journal of the first file, whose registration was refused. The second file was accepted
    // and has none left.
    EXPECT_EQ(with[1], "trade_records_00001.parquet.journal");
    EXPECT_EQ(with[2], "trade_records_00002.parquet");
    ASSERT_EQ(without.size(), 4u);
    EXPECT_EQ(without[0], "trade_records_00001.parquet");
    EXPECT_EQ(without[1], "trade_records_00002.parquet");
    EXPECT_FALSE(without[2].empty());
    EXPECT_EQ(without[2], with[3]);
    EXPECT_EQ(without[3], with[4]);
    const auto read = testing_support::read_back(dir_ / "without" / "trade_records_00001.parquet");
    ASSERT_TRUE(read.ok) << read.error;
    // The rotation at 25000 rows closes the open row group early, at 5000 rows, so that the file
    // ends on a whole group.
    EXPECT_EQ(testing_support::row_group_rows(read.json), (std::vector<long long>{10000, 10000, 5000}));
}

// Five digits are a minimum width: 99999 still fits, 100000 takes six, and the largest 32-bit
// number appears with its ten digits.
TEST(StreamFileName, pads_the_number_to_five_digits_and_never_cuts_it) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {1, "trade_records_00001.parquet"},
        {99999, "trade_records_99999.parquet"},
        {100000, "trade_records_100000.parquet"},
        {4294967295u, "trade_records_4294967295.parquet"},
    };
    for (const auto& [number, name] : cases) {
        EXPECT_EQ(stream_file_name("trade_records", number), name);
    }
}

// A level out of range falls back to 3 and is not moved to the nearest bound: 23 gives 3, not 22.
TEST(ParquetWriterProperties, levels_outside_one_to_twenty_two_give_level_three) {
    const std::vector<std::pair<std::int32_t, int>> cases = {{0, 3}, {-5, 3}, {23, 3}, {22, 22}, {1, 1}, {3, 3}};
    for (const auto& [configured, used] : cases) {
        EXPECT_EQ(parquet_writer_properties(configured).compression_level, used) << configured;
    }
    const auto defaults = parquet_writer_properties(3);
    EXPECT_EQ(defaults.max_row_group_rows, 1048576u);
    EXPECT_EQ(defaults.data_page_size, 1u << 20);
}

}  // namespace
}  // namespace qorv::engine
