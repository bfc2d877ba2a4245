/*
 * Builds run directories as dead, live and closed engines would leave them, scans them with
 * recover_crashed_runs, and checks the returned report against what is then on disk. The fixture
 * shares one temporary directory, a fake process probe and a fixed clock. make_run has to come
 * first, then make_file, then register_file, which edits the manifest that make_run wrote. A scan
 * reads the lock's owner, finishes Parquet files from their journals, records them in the manifest
 * and removes what is no longer needed. Several tests scan again to show that repeating it changes
 * nothing or picks up what failed before.
 */
#include "persistence/crash_recovery.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "parquet/file_writer.hpp"
#include "parquet/independent_reader.hpp"
#include "parquet/journal.hpp"
#include "persistence/writer_thread.hpp"
#include "read_file.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace qorv::engine {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing_support::TempDirTest;

// The first line alone supplies the number, but the whole text has to be valid UTF-8 for there to
// be an owner.
TEST(LockOwner, reads_the_first_line_as_an_unsigned_32_bit_process_id) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> owner;
    };
    // Blanks around the digits, a plus sign and leading zeros are accepted, so " +0042 " gives 42.
    // The largest 32-bit value 4294967295 still passes and 4294967296 does not. In the row with
    // Unicode blanks the literal is split before 77, because a hex escape takes as many hex digits
    // as follow it and would swallow them.
    const Case cases[] = {
        {"1234\r\nsecond line\n", 1234u},
        {" +0042 \n", 42u},
        {"4294967295\n", 4294967295u},
        {"\xe2\x80\x83" "77\xc2\xa0\n", 77u},  // Unicode blanks around the digits
        {"-1\n", std::nullopt},
        {"\n", std::nullopt},
        {"", std::nullopt},
        {"12ab\n", std::nullopt},
        {"4294967296\n", std::nullopt},
        {"+\n", std::nullopt},
        {"1 2\n", std::nullopt},
        {"12\n\xff\n", std::nullopt},  // not UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(lock_owner(c.text), c.owner) << c.text;
}

// A lock counts as held only while its process can still act, so an exited child that has not been
// reaped must already count as not running.
TEST(ProcessRunning, tells_live_dead_zombie_and_out_of_range_processes_apart) {
    EXPECT_TRUE(process_running(static_cast<std::uint32_t>(::getpid())));
    EXPECT_TRUE(process_running(1));  // exists, owned by someone else
    // For kill(), process id 0 means the caller's own process group, so it cannot name a lock's
    // owner.
    EXPECT_FALSE(process_running(0));
    EXPECT_FALSE(process_running(4294967295u));  // would be -1: every process

    // A real child is needed because a zombie exists only between a process's exit and its
    // parent's wait. That is why waitpid comes after the polling check and not before it.
    const pid_t child = ::fork();
    // _exit leaves at once, without the test framework's cleanup and without flushing output
    // buffers copied from the parent.
    if (child == 0) ::_exit(0);
    // Exited but not reaped yet: a zombie owns nothing.
    EXPECT_TRUE(testing_support::eventually([child] { return !process_running(static_cast<std::uint32_t>(child)); }))
        << "the child that exited still counts as running";
    ::waitpid(child, nullptr, 0);
    // After the wait the process is gone altogether, a different state from the zombie above with
    // the same answer.
    EXPECT_FALSE(process_running(static_cast<std::uint32_t>(child)));
}

// Keeps the scan repeatable: who is alive and what time it is come from the fixture, not from the
// machine.
class CrashRecovery : public TempDirTest {
protected:
    // The probe below compares numbers and does not ask the system, so it makes no difference
    // whether such processes exist. Some tests write these ids as plain text in their lock files,
    // so a change here has to be made there too.
    static constexpr std::uint32_t dead_pid = 900001;
    static constexpr std::uint32_t live_pid = 900002;

    // Only live_pid runs.
    static bool probe(std::uint32_t pid) { return pid == live_pid; }

    // 14 December 2026, 09:00:00.250. The milliseconds make the crash time check notice if the
    // manifest drops the fraction of a second.
    UtcTime now = UtcTime(sys_days(year_month_day{year{2026}, month{12}, day{14}}) + hours(9) + milliseconds(250));

    // The clock is passed as a function that reads the fixture's now, and the probe replaces the
    // default one.
    Result<RecoveryReport> recover() { return recover_crashed_runs(dir_, probe, [this] { return now; }); }

    // The runs one scan marks crashed.
    Result<std::vector<std::string>> scan() {
        auto report = recover();
        // A scan that fails as a whole is handed on as an error, so callers can tell it from a
        // scan that found nothing.
        if (!report) return unexpected(report.error());
        return report->crashed;
    }

    // A Parquet file of the run's stream, written with its journal: row
    // groups of the given sizes, then `pending` rows in no row group; closed
    // (with its footer, the journal left beside it) or dropped as a killed
    // writer leaves it. Row n holds n and a list of n % 3 entries, so a row
    // group has a flat column and a list column. Returns its path.
    std::filesystem::path make_file(const std::filesystem::path& run, const std::string& name,
                                    const std::vector<std::size_t>& groups, std::size_t pending, bool close) {
        // Cuts at the last underscore, because stream names contain one themselves:
        // "trade_records_00001.parquet" gives "trade_records".
        const std::string stream = name.substr(0, name.rfind('_'));
        std::filesystem::create_directories(run / stream);
        const auto path = run / stream / name;
        parquet::WriterProperties properties;
        // Without a journal an unfinished file would have nothing to be rebuilt from.
        properties.journal = true;
        auto writer = parquet::FileWriter::create(
            path, {{"n", parquet::ColumnType::Int64}, {"entries", parquet::ColumnType::ListInt32}}, properties);
        EXPECT_TRUE(writer) << writer.error();
        // Runs on through all batches of the file, so n equals the row's index in the file. Tests
        // rely on this to see that the rows recovered are the first ones.
        std::int64_t next = 0;
        auto write = [&](std::size_t rows) {
            std::vector<std::int64_t> n(rows);
            // Holds one more entry than there are rows: a leading 0, then the end of each row's
            // list. Rows 0, 1 and 2 have 0, 1 and 2 entries, which gives the entries 1, 2, 2 and
            // the offsets 0, 0, 1, 3. Both vectors start afresh with each batch.
            std::vector<std::int32_t> offsets{0};
            std::vector<std::int32_t> entries;
            for (auto& v : n) {
                v = next++;
                // Appends n % 3 copies of n, so empty lists occur regularly.
                entries.insert(entries.end(), static_cast<std::size_t>(v % 3), static_cast<std::int32_t>(v));
                offsets.push_back(static_cast<std::int32_t>(entries.size()));
            }
            EXPECT_TRUE(writer->write(parquet::RecordBatch{
                rows, {std::span<const std::int64_t>(n), parquet::ListValues<std::int32_t>{offsets, entries}}}));
        };
        // The flush ends the row group, so each size in the list becomes one group with its own
        // journal record.
        for (const std::size_t rows : groups) {
            write(rows);
            EXPECT_TRUE(writer->flush());
        }
        // Written without a flush, these rows reach no row group and are lost when the writer is
        // dropped.
        if (pending > 0) write(pending);
        // When this is skipped, the writer is destroyed on return with no footer written.
        if (close) {
            EXPECT_TRUE(writer->close());
        }
        return path;
    }

    // Registers a file in the run's manifest as a writer would.
    void register_file(const std::filesystem::path& run, PersistenceStream stream, const std::filesystem::path& file,
                       std::uint64_t rows) {
        // The run needs a manifest already, and the file must be complete, since its size is read
        // from disk at this moment.
        auto m = parse_manifest(read_file(run / "manifest.json"));
        // A failed assertion leaves just this helper; the calling test carries on.
        ASSERT_TRUE(m) << m.error();
        // Names are stored relative to the run directory, as in
        // "trade_records/trade_records_00001.parquet".
        add_stream_file(*m, stream,
                        {std::string(persistence_stream_name(stream)) + "/" + file.filename().string(), rows,
                         std::filesystem::file_size(file)});
        ASSERT_TRUE(write_manifest(*m, run / "manifest.json"));
    }

    // On a parse error the test is marked failed and gets an empty manifest, so its remaining
    // checks can still run.
    Manifest manifest_of(const std::filesystem::path& run) {
        auto m = parse_manifest(read_file(run / "manifest.json"));
        EXPECT_TRUE(m) << m.error();
        return m ? *m : Manifest{};
    }

    // Counts rows by reading the file back, so a file's content is checked apart from what the
    // manifest claims. An unreadable file fails the test and counts as 0 rows.
    static std::size_t rows_read(const std::filesystem::path& file) {
        const auto read = testing_support::read_back(file);
        EXPECT_TRUE(read.ok) << read.error;
        return read.ok ? read.json["rows"].size() : 0;
    }

    // A run directory with the given lock text (none when empty) and a
    // manifest of the given status (none when "").
    std::filesystem::path make_run(const std::string& dir_name, const std::string& lock, const std::string& status,
                                   const std::string& run_id = "") {
        // Lays out runs/<dir_name>, the place the scan looks in. The run id is the directory name
        // unless the caller gives another.
        const auto run = dir_ / "runs" / dir_name;
        std::filesystem::create_directories(run);
        // The stream is a temporary, so the lock is closed and on disk by the end of the
        // statement.
        if (!lock.empty()) std::ofstream(run / ".lock") << lock;
        if (!status.empty()) {
            Manifest m;
            m.run_id = run_id.empty() ? dir_name : run_id;
            // Dereferenced without a check, so the status must be a name that parse_run_status
            // knows.
            m.status = *parse_run_status(status);
            // A default JSON value is null; this makes the configuration an empty object instead.
            m.engine_config = nlohmann::json::object();
            EXPECT_TRUE(write_manifest(m, run / "manifest.json"));
        }
        return run;
    }
};

// Having no runs is an ordinary state and not an error, and a scan must not create the directory
// just to look into it.
TEST_F(CrashRecovery, no_runs_directory_or_a_file_in_its_place_gives_nothing_and_creates_nothing) {
    auto none = scan();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "runs"));
    // Puts a plain file where the directory would be.
    write("runs", "x");
    auto file = scan();
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(file->empty());
}

TEST_F(CrashRecovery, dead_owner_with_open_manifest_is_marked_crashed_and_loses_its_lock) {
    // The directory name and the run id differ on purpose, so the expected "run-a" can come only
    // from the manifest. The second line of the lock is extra text that does not affect the owner.
    const auto run = make_run("dir-a", "900001\n2026-12-13T10:00:00+00:00\n", "open", "run-a");
    auto marked = scan();
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, std::vector<std::string>{"run-a"});
    EXPECT_FALSE(std::filesystem::exists(run / ".lock"));
    auto manifest = parse_manifest(read_file(run / "manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->status, RunStatus::Crashed);
    EXPECT_EQ(manifest->crashed_at, now);
    // A crash records its own time and leaves the regular end and duration unset.
    EXPECT_FALSE(manifest->end_time_utc || manifest->duration_seconds);

    // Status and lock were both changed by the first scan, so the run is not reported a second
    // time.
    auto again = scan();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

// None of these runs may be reported as crashed: that takes a dead owner together with a manifest
// that is still open.
TEST_F(CrashRecovery, each_kind_of_run_directory_is_handled_as_its_lock_and_manifest_say) {
    struct Case {
        const char* name;
        std::string lock;
        std::string status;  // "" for no manifest
        // Also false for the run that had no lock to begin with.
        bool lock_stays;
        std::optional<RunStatus> status_after;
    };
    // A lock of a dead owner goes whatever the manifest says, and a closed or crashed status is
    // kept. A lock without a readable process id stays, and its run stays open, because nothing
    // shows that its owner is dead. An open run without a lock keeps its status too.
    const Case cases[] = {
        {"live-owner", "900002\n", "open", true, RunStatus::Open},
        {"dead-closed", "900001\n", "closed", false, RunStatus::Closed},
        {"dead-crashed", "900001\n", "crashed", false, RunStatus::Crashed},
        {"dead-no-manifest", "900001\n", "", false, std::nullopt},
        {"no-lock", "", "open", false, RunStatus::Open},
        {"no-pid", "-5\n", "open", true, RunStatus::Open},
    };
    for (const Case& c : cases) make_run(c.name, c.lock, c.status);
    // Created without a manifest, then given broken text by hand, since make_run writes valid
    // manifests only.
    const auto garbled = make_run("dead-garbled", "900001\n", "");
    std::ofstream(garbled / "manifest.json") << "{not json";
    // A plain file among the runs is not a run, even though its content looks like a lock.
    write("runs/plain-file", "900001\n");

    auto marked = scan();
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_TRUE(marked->empty());
    for (const Case& c : cases) {
        const auto run = dir_ / "runs" / c.name;
        EXPECT_EQ(std::filesystem::exists(run / ".lock"), c.lock_stays) << c.name;
        if (c.status_after) {
            auto m = parse_manifest(read_file(run / "manifest.json"));
            ASSERT_TRUE(m) << c.name;
            EXPECT_EQ(m->status, *c.status_after) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(run / "manifest.json")) << c.name;
        }
    }
    // The dead owner's lock is removed although the manifest cannot be parsed, and the broken text
    // is left exactly as found.
    EXPECT_FALSE(std::filesystem::exists(garbled / ".lock"));
    EXPECT_EQ(read_file(garbled / "manifest.json"), "{not json");
    EXPECT_EQ(read_file(dir_ / "runs" / "plain-file"), "900001\n");
}

TEST_F(CrashRecovery, a_run_whose_manifest_cannot_be_rewritten_is_named_and_the_scan_recovers_the_others) {
    // Three dead engines' runs, each with an unfinished file. The first in
    // listing order cannot take a new manifest (the temporary file's name is
    // taken by a directory), as a read-only run or another user's would not.
    for (const char* name : {"run-a", "run-b", "run-c"}) {
        make_file(make_run(name, fmt::format("{}\n", dead_pid), "open"), "trade_records_00001.parquet", {6}, 0, false);
    }
    // Directory listing order is unspecified, so the first name is looked up instead of assumed.
    // Blocking the first run shows that its failure does not end the scan before the others are
    // reached.
    const std::string blocked = std::filesystem::directory_iterator(dir_ / "runs")->path().filename().string();
    std::filesystem::create_directory(dir_ / "runs" / blocked / "manifest.json.tmp");

    auto report = recover();
    // Trouble with one run is listed in the report; the call as a whole still succeeds.
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->unrecovered_runs.size(), 1u);
    EXPECT_EQ(report->unrecovered_runs[0].run_id, blocked);
    // The error has to name the path that could not be written, so that a reader of the report can
    // find it.
    EXPECT_NE(report->unrecovered_runs[0].error.find("manifest.json.tmp"), std::string::npos)
        << report->unrecovered_runs[0].error;
    EXPECT_EQ(report->crashed.size(), 2u);
    for (const char* name : {"run-a", "run-b", "run-c"}) {
        const auto run = dir_ / "runs" / name;
        const auto journal = parquet::journal_path(run / "trade_records" / "trade_records_00001.parquet");
        const Manifest m = manifest_of(run);
        // blocked is a std::string, so this compares the text and not the pointers.
        if (name == blocked) {
            // For the blocked run everything a retry depends on is still there: lock, journal and
            // open status.
            EXPECT_TRUE(std::filesystem::exists(run / ".lock")) << name << ": a later scan tries again";
            EXPECT_TRUE(std::filesystem::exists(journal)) << name;
            EXPECT_EQ(m.status, RunStatus::Open) << name;
            EXPECT_TRUE(m.files.trade_records.empty()) << name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(run / ".lock")) << name;
            EXPECT_FALSE(std::filesystem::exists(journal)) << name;
            EXPECT_EQ(m.status, RunStatus::Crashed) << name;
            // The single flushed group of 6 rows.
            EXPECT_EQ(m.totals.trade_records, 6u) << name;
        }
    }

    // Once it can be written, the next scan recovers it as well.
    std::filesystem::remove(dir_ / "runs" / blocked / "manifest.json.tmp");
    // The two runs recovered earlier are finished, so this scan reports the blocked one alone.
    auto again = recover();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->crashed, std::vector<std::string>{blocked});
    EXPECT_TRUE(again->unrecovered_runs.empty());
    EXPECT_EQ(manifest_of(dir_ / "runs" / blocked).totals.trade_records, 6u);
}

TEST_F(CrashRecovery, unfinished_files_of_runs_without_a_live_owner_are_finished_and_registered) {
    // A killed engine's run: one file closed and registered, the next left
    // without its footer (two row groups on disk, five rows in none).
    const auto killed = make_run("killed", "900001\n", "open");
    // A properly closed and registered file has no journal left, so the journal is removed two
    // lines below to match.
    const auto first = make_file(killed, "trade_records_00001.parquet", {4}, 0, true);
    register_file(killed, PersistenceStream::TradeRecords, first, 4);
    std::filesystem::remove(parquet::journal_path(first));
    // Two flushed groups hold 10 + 20 = 30 rows, which is what can be recovered; the 5 pending
    // rows are in no journal record.
    const auto second = make_file(killed, "trade_records_00002.parquet", {10, 20}, 5, false);
    // A closed run whose last book file's footer did not fit on a full disk.
    const auto full = make_run("full", "", "closed");
    const auto book = make_file(full, "lob_snapshots_00001.parquet", {7}, 0, false);
    // A closed run whose file was registered just before the engine died,
    // with its journal not yet removed; and leftovers that hold no row.
    const auto late = make_run("late", "900001\n", "closed");
    const auto listed = make_file(late, "trade_intents_00001.parquet", {3}, 0, true);
    register_file(late, PersistenceStream::TradeIntents, listed, 3);
    // Rows were written but no group was ended, so there is nothing to finish and the file is
    // removed along with its journal.
    const auto no_group = make_file(late, "trade_intents_00002.parquet", {}, 2, false);
    const auto magic_only = make_file(late, "trade_intents_00003.parquet", {}, 0, false);
    std::filesystem::remove(parquet::journal_path(magic_only));
    // A live engine's run is never touched.
    const auto live = make_run("live", "900002\n", "open");
    const auto live_file = make_file(live, "trade_records_00001.parquet", {6}, 0, false);
    // Taken before the scan, to prove later that a manifest with nothing to add is not rewritten.
    const std::string late_manifest = read_file(late / "manifest.json");

    auto report = recover();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->crashed, std::vector<std::string>{"killed"});
    // Collected into a set because the order in which runs are visited is not fixed. The listed
    // file of the late run is absent: it was registered already and needed just its journal
    // removed.
    const std::set<std::tuple<std::string, std::string, std::uint64_t>> recovered = [&] {
        std::set<std::tuple<std::string, std::string, std::uint64_t>> out;
        for (const auto& f : report->recovered) out.emplace(f.run_id, f.name, f.rows);
        return out;
    }();
    EXPECT_EQ(recovered, (std::set<std::tuple<std::string, std::string, std::uint64_t>>{
                             {"killed", "trade_records/trade_records_00002.parquet", 30},
                             {"full", "lob_snapshots/lob_snapshots_00001.parquet", 7}}));
    EXPECT_TRUE(report->unrecovered.empty());

    const Manifest k = manifest_of(killed);
    EXPECT_EQ(k.status, RunStatus::Crashed);
    // The size of the second file is read after the scan, so the manifest must hold its finished
    // size, footer included.
    EXPECT_EQ(k.files.trade_records,
              (std::vector<StreamFile>{{"trade_records/trade_records_00001.parquet", 4, std::filesystem::file_size(first)},
                                       {"trade_records/trade_records_00002.parquet", 30, std::filesystem::file_size(second)}}));
    // 4 rows registered earlier plus the 30 recovered.
    EXPECT_EQ(k.totals.trade_records, 34u);
    EXPECT_EQ(k.totals.bytes_written_compressed, std::filesystem::file_size(first) + std::filesystem::file_size(second));
    EXPECT_EQ(rows_read(second), 30u);
    EXPECT_FALSE(std::filesystem::exists(parquet::journal_path(second)));

    const Manifest f = manifest_of(full);
    // Gaining a recovered file does not turn a closed run into a crashed one.
    EXPECT_EQ(f.status, RunStatus::Closed);
    EXPECT_EQ(f.totals.lob_snapshots, 7u);
    EXPECT_EQ(rows_read(book), 7u);
    EXPECT_FALSE(std::filesystem::exists(parquet::journal_path(book)));

    EXPECT_EQ(read_file(late / "manifest.json"), late_manifest);
    EXPECT_EQ(rows_read(listed), 3u);
    // The row-less files and the leftover journals are gone, while the listed file itself was just
    // read in full.
    for (const auto& gone : {parquet::journal_path(listed), no_group, parquet::journal_path(no_group), magic_only}) {
        EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
    }

    // The journal of a running engine may still be in use, so both it and the manifest stay as
    // they were.
    EXPECT_TRUE(std::filesystem::exists(parquet::journal_path(live_file)));
    EXPECT_EQ(manifest_of(live).files.trade_records.size(), 0u);

    // Nothing is left to do.
    auto again = recover();
    // The totals still say 34 after a second scan, so no file is counted twice.
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->crashed.empty() && again->recovered.empty() && again->unrecovered.empty());
    EXPECT_EQ(manifest_of(killed).totals.trade_records, 34u);
}

TEST_F(CrashRecovery, a_file_that_cannot_be_finished_is_reported_and_left_as_it_is) {
    const auto run = make_run("damaged", "900001\n", "open");
    const auto file = make_file(run, "trade_records_00001.parquet", {5}, 0, false);
    std::string journal = read_file(parquet::journal_path(file));
    // Flips one bit in the journal's header, which makes the whole journal unusable rather than a
    // single record.
    journal[6] ^= 0x01;
    write("runs/damaged/trade_records/trade_records_00001.parquet.journal", journal);
    // The bytes are saved before the scan, so the checks below can show that neither file was
    // altered.
    const std::string parquet_bytes = read_file(file);

    auto report = recover();
    ASSERT_TRUE(report) << report.error();
    // The run is still marked crashed; a file that cannot be finished does not hold back the run's
    // status.
    EXPECT_EQ(report->crashed, std::vector<std::string>{"damaged"});
    ASSERT_EQ(report->unrecovered.size(), 1u);
    EXPECT_EQ(report->unrecovered[0].run_id, "damaged");
    EXPECT_EQ(report->unrecovered[0].name, "trade_records/trade_records_00001.parquet");
    EXPECT_EQ(report->unrecovered[0].error, "journal header is damaged");
    EXPECT_EQ(read_file(file), parquet_bytes);
    EXPECT_EQ(read_file(parquet::journal_path(file)), journal);
    // A file that was not finished must not be listed, or readers of the manifest would expect
    // rows from it.
    EXPECT_TRUE(manifest_of(run).files.trade_records.empty());
}

TEST_F(CrashRecovery, a_journal_whose_checksums_hold_but_whose_values_do_not_fit_ends_at_the_first_such_record) {
    // Row groups of 10, 20 and 30 rows; each case gives one record values
    // that do not fit and a valid checksum. The rows before it are
    // recovered, and what the manifest says is what a reader finds.
    using Lie = std::function<void(parquet::RowGroupMeta&, std::int64_t& end_offset)>;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        // Counts from 0. Damage in record 1 leaves the first group's 10 rows, damage in record 2
        // leaves 10 + 20 = 30.
        std::size_t record;
        Lie lie;
        std::uint64_t rows;
    };
    // The altered records are encoded again with matching checksums, so just comparisons between
    // values can expose them: offsets with sizes, sizes with their sums, and row counts with
    // column counts. Each case upsets one such relation. With one row fewer, for instance, the
    // group claims 19 rows while its flat column still holds 20 values.
    const Case cases[] = {
        {"end offset at the lowest 64-bit value", 1,
         [](auto&, auto& end) { end = std::numeric_limits<std::int64_t>::min(); }, 10},
        {"negative end offset", 1, [](auto&, auto& end) { end = -1; }, 10},
        {"chunk size that runs past the largest offset", 1,
         [](auto& g, auto&) { g.columns[1].total_compressed_size = max; }, 10},
        {"row group ending beyond the file", 2,
         [](auto& g, auto& end) {
             // The chunk, its group and the end offset all grow by the same 2^40 bytes, so they
             // agree with one another and only the file's real length contradicts them.
             g.columns[1].total_compressed_size += std::int64_t{1} << 40;
             g.total_compressed_size += std::int64_t{1} << 40;
             end += std::int64_t{1} << 40;
         },
         30},
        {"end offset short of its chunks", 2, [](auto&, auto& end) { end -= 1; }, 30},
        {"chunk not where the one before it ended", 1, [](auto& g, auto&) { g.columns[1].data_page_offset += 1; }, 10},
        {"a billion rows", 1, [](auto& g, auto&) { g.num_rows = 1'000'000'000; }, 10},
        {"one row fewer than the flat column's values", 1, [](auto& g, auto&) { g.num_rows -= 1; }, 10},
        {"no rows", 1, [](auto& g, auto&) { g.num_rows = 0; }, 10},
        {"list column with fewer entries than rows", 1,
         [](auto& g, auto&) { g.columns[1].num_values = g.num_rows - 1; }, 10},
        {"rows whose sum overflows", 2,
         [](auto& g, auto&) {
             // The earlier groups hold 30 rows, so the total would be max - 5 + 30, which is
             // beyond the 64-bit range. The column counts are raised too, so that the group is
             // consistent in itself.
             g.num_rows = max - 5;
             g.columns[0].num_values = max - 5;
             g.columns[1].num_values = max;
         },
         30},
        {"chunk sizes whose sum overflows", 1,
         [](auto& g, auto&) {
             // Two sizes of max cannot be added in 64 bits, so the sum has to be guarded before it
             // is compared.
             g.columns[0].total_uncompressed_size = max;
             g.columns[1].total_uncompressed_size = max;
         },
         10},
        {"row group size that is not its chunks' sum", 1, [](auto& g, auto&) { g.total_byte_size += 1; }, 10},
        {"compressed row group size that is not its chunks' sum", 1,
         [](auto& g, auto&) { g.total_compressed_size -= 1; }, 10},
    };
    std::vector<std::filesystem::path> files;
    for (const Case& c : cases) {
        // The number of files so far serves as the case number, which gives each case its own run.
        const auto run = make_run(fmt::format("case-{}", files.size()), fmt::format("{}\n", dead_pid), "open");
        const auto file = make_file(run, "trade_records_00001.parquet", {10, 20, 30}, 0, false);
        files.push_back(file);
        const std::string bytes = read_file(parquet::journal_path(file));
        auto journal =
            parquet::decode_journal(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        // The untouched journal must decode to three groups first, or the indexing below would
        // have nothing to change.
        ASSERT_TRUE(journal && journal->row_groups.size() == 3) << c.what;
        c.lie(journal->row_groups[c.record], journal->end_offsets[c.record]);
        std::vector<std::uint8_t> lying;
        // The header comes first and the records follow in file order, all appended to the same
        // buffer.
        parquet::encode_journal_header(lying, journal->schema);
        for (std::size_t k = 0; k < 3; ++k) {
            parquet::encode_journal_record(lying, journal->row_groups[k], journal->end_offsets[k]);
        }
        write(std::filesystem::relative(parquet::journal_path(file), dir_).string(),
              std::string_view(reinterpret_cast<const char*>(lying.data()), lying.size()));
    }

    // One scan handles all the cases, so a bad journal in one run must not disturb the next.
    auto report = recover();
    ASSERT_TRUE(report) << report.error();
    // The streamed part is evaluated only when the check fails, and then the list has a first
    // element.
    EXPECT_TRUE(report->unrecovered.empty()) << report->unrecovered[0].error;
    EXPECT_EQ(report->recovered.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        // Two steps up from the file: first the stream's directory, then the run.
        const Manifest m = manifest_of(files[k].parent_path().parent_path());
        EXPECT_EQ(m.totals.trade_records, c.rows) << c.what;
        EXPECT_EQ(m.files.trade_records, (std::vector<StreamFile>{{"trade_records/trade_records_00001.parquet", c.rows,
                                                                    std::filesystem::file_size(files[k])}}))
            << c.what;
        const auto read = testing_support::read_back(files[k]);
        // Reports the unreadable file and goes on, so one bad case does not hide the others.
        if (!read.ok) {
            ADD_FAILURE() << c.what << ": " << read.error;
            continue;
        }
        // The reader's values are compared as text. For 10 rows the list is "0" to "9", which
        // shows that the first rows survived and no others.
        std::vector<std::string> numbers(c.rows);
        for (std::size_t i = 0; i < c.rows; ++i) numbers[i] = std::to_string(i);
        EXPECT_EQ(testing_support::column_values(read.json, "n"), nlohmann::json(numbers)) << c.what;
    }
}

TEST_F(CrashRecovery, a_journal_whose_file_is_gone_is_finished_business) {
    // A recovery killed after it removed a row-less file and before its
    // journal: the next scan removes the journal and reports nothing.
    const auto run = make_run("killed-in-recovery", "", "crashed");
    const auto file = make_file(run, "lob_snapshots_00002.parquet", {}, 3, false);
    // The journal alone remains, which is the state that an interruption between the two removals
    // leaves.
    std::filesystem::remove(file);

    auto report = recover();
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->unrecovered.empty()) << report->unrecovered[0].error;
    EXPECT_TRUE(report->recovered.empty() && report->crashed.empty());
    // The journal is gone while the stream's directory itself stays.
    EXPECT_TRUE(std::filesystem::is_empty(run / "lob_snapshots"));
    EXPECT_EQ(manifest_of(run).files.lob_snapshots.size(), 0u);
}

TEST_F(CrashRecovery, a_recovered_file_takes_its_place_in_its_streams_list) {
    // The footer of file 2 did not fit; files 1 and 3 were registered; then
    // the engine died with file 4 open.
    const auto run = make_run("late-file", fmt::format("{}\n", dead_pid), "open");
    // Files 1 and 3 are closed, registered and stripped of their journals, which leaves a gap in
    // the manifest's list for file 2.
    for (const char* name : {"trade_intents_00001.parquet", "trade_intents_00003.parquet"}) {
        const auto file = make_file(run, name, {2}, 0, true);
        register_file(run, PersistenceStream::TradeIntents, file, 2);
        std::filesystem::remove(parquet::journal_path(file));
    }
    make_file(run, "trade_intents_00002.parquet", {5}, 0, false);
    make_file(run, "trade_intents_00004.parquet", {7}, 0, false);

    auto report = recover();
    ASSERT_TRUE(report) << report.error();
    std::vector<std::string> names;
    // The names must come in number order, so file 2 goes between its neighbours instead of at the
    // end.
    for (const StreamFile& f : manifest_of(run).files.trade_intents) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "trade_intents/trade_intents_00001.parquet", "trade_intents/trade_intents_00002.parquet",
                         "trade_intents/trade_intents_00003.parquet", "trade_intents/trade_intents_00004.parquet"}));
    // 2 + 5 + 2 + 7 rows.
    EXPECT_EQ(manifest_of(run).totals.trade_intents, 16u);
}

TEST_F(CrashRecovery, a_file_of_as_many_row_groups_as_a_writer_leaves_is_finished_with_ordinals_in_order) {
    move_to_memory();  // every row group is synced twice
    // The writer rotated after file 1, then died with file 2 full up to its
    // last row group and two rows in none.
    const auto run = make_run("many", fmt::format("{}\n", dead_pid), "open");
    const auto first = make_file(run, "trade_intents_00001.parquet", {3, 4}, 0, true);
    register_file(run, PersistenceStream::TradeIntents, first, 7);
    std::filesystem::remove(parquet::journal_path(first));
    // Groups of one row each make the row count equal the group count, so the same constant is
    // expected for both below. The two pending rows are lost.
    const auto second =
        make_file(run, "trade_intents_00002.parquet", std::vector<std::size_t>(file_rotation_row_groups, 1), 2, false);

    auto report = recover();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->recovered, (std::vector<RecoveredFile>{
                                     {"many", "trade_intents/trade_intents_00002.parquet", file_rotation_row_groups}}));
    const Manifest m = manifest_of(run);
    ASSERT_EQ(m.files.trade_intents.size(), 2u);
    EXPECT_EQ(m.files.trade_intents[1],
              (StreamFile{"trade_intents/trade_intents_00002.parquet", file_rotation_row_groups,
                          std::filesystem::file_size(second)}));
    // The 7 are the 3 + 4 rows of the first file.
    EXPECT_EQ(m.totals.trade_intents, 7 + file_rotation_row_groups);

    const auto read = testing_support::read_back(second, "n");
    ASSERT_TRUE(read.ok) << read.error;
    // Each group must carry its own index as its ordinal, up to the last one a writer can leave
    // before it rotates.
    EXPECT_TRUE(testing_support::ordinals_are_indexes(read.json, file_rotation_row_groups));
    // Rows with n from 0 upwards and no gap show that the groups are also in their written order.
    EXPECT_TRUE(testing_support::counts_up(read.json, "n", 0, file_rotation_row_groups));
}

TEST_F(CrashRecovery, a_failed_rewrite_keeps_the_journals_and_the_next_scan_registers_the_file_once) {
    const auto run = make_run("dir-c", "900001\n", "open");
    const auto file = make_file(run, "trade_intents_00001.parquet", {8}, 0, false);
    // A directory under the temporary name keeps the new manifest from being written.
    std::filesystem::create_directory(run / "manifest.json.tmp");
    auto failed = recover();
    ASSERT_TRUE(failed) << failed.error();
    ASSERT_EQ(failed->unrecovered_runs.size(), 1u);
    // A file counts as recovered once the manifest lists it, so nothing is reported yet. The
    // journal and the lock stay, as the next scan needs them.
    EXPECT_TRUE(failed->recovered.empty());
    EXPECT_TRUE(std::filesystem::exists(parquet::journal_path(file)));
    EXPECT_TRUE(std::filesystem::exists(run / ".lock"));

    std::filesystem::remove(run / "manifest.json.tmp");
    auto report = recover();
    ASSERT_TRUE(report) << report.error();
    // One entry, with 8 rows: the earlier attempt left no second registration and did not spoil
    // the file.
    ASSERT_EQ(report->recovered.size(), 1u);
    const Manifest m = manifest_of(run);
    EXPECT_EQ(m.status, RunStatus::Crashed);
    ASSERT_EQ(m.files.trade_intents.size(), 1u);
    EXPECT_EQ(m.files.trade_intents[0].rows, 8u);
    EXPECT_EQ(rows_read(file), 8u);
}

TEST_F(CrashRecovery, the_real_probe_leaves_this_processs_own_run_alone) {
    // The lock names the test process itself, which is certain to be running.
    const auto run = make_run("mine", std::to_string(::getpid()) + "\n", "open");
    // Leaves out the probe and the clock, so the defaults are used and the real process check
    // decides.
    auto marked = recover_crashed_runs(dir_);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_TRUE(marked->crashed.empty());
    EXPECT_TRUE(std::filesystem::exists(run / ".lock"));
}

}  // namespace
}  // namespace qorv::engine
