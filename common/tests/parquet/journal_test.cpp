/*
 * Checks that a Parquet file whose writer was dropped before writing its footer can be finished
 * from the journal kept beside it. Most tests build numbered rows, write them through a journaling
 * FileWriter, then cut, alter or replace the file or the journal on disk and call
 * finish_from_journal. The outcome is judged by comparing bytes with a normally closed file, by
 * decoding the journal, or by reading the file back with independent readers run under node.
 * Expected values follow from the row numbering, which runs on from one row group to the next in
 * the shared helpers.
 */
#include "parquet/journal.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "parquet/file_writer.hpp"
#include "parquet/independent_reader.hpp"
#include "support/temp_dir.hpp"

namespace qorv::parquet {
namespace {

using testing_support::read_back;

// One fixed-width column and one list column. The count of two also enters the journal record size
// and the 20-byte row groups computed by hand in tests below, so a change here must be carried
// there.
const Schema kSchema{{"n", ColumnType::Int64}, {"levels", ColumnType::ListInt32}};

// Rows first .. first+count-1: n = the row number, levels = that many
// entries (mod 5), so every row group has pages of both kinds of column.
struct Rows {
    std::vector<std::int64_t> n;
    // Starts with 0 so that row i's list spans offsets[i] to offsets[i + 1], giving one more
    // offset than there are rows.
    std::vector<std::int32_t> offsets{0};
    std::vector<std::int32_t> levels;

    Rows(std::int64_t first, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t v = first + static_cast<std::int64_t>(i);
            n.push_back(v);
            // Rows 0 to 3 get the lists {}, {10}, {20, 21} and {30, 31, 32}, and row 5 is empty
            // again. The offsets for these begin 0, 0, 1, 3, 6.
            for (std::int64_t k = 0; k < v % 5; ++k) levels.push_back(static_cast<std::int32_t>(v * 10 + k));
            offsets.push_back(static_cast<std::int32_t>(levels.size()));
        }
    }
    // The batch holds a span over n, so the Rows must outlive it. A temporary as in Rows(next,
    // rows).batch() is enough, since it lives until the end of the full expression, past the write
    // call.
    RecordBatch batch() const {
        return {n.size(), {std::span<const std::int64_t>(n), ListValues<std::int32_t>{offsets, levels}}};
    }
    // The same shape with values that neither their encoding nor the
    // compressor can shrink much: a row group that takes room on disk.
    static Rows noise(std::size_t count) {
        Rows rows(0, count);
        // Seeded with the row count, so each run gets the same values. Offsets stay as the
        // constructor built them, which keeps the lists valid while their contents change.
        std::mt19937_64 noise(count);
        for (auto& v : rows.n) v = static_cast<std::int64_t>(noise());
        for (auto& v : rows.levels) v = static_cast<std::int32_t>(noise());
        return rows;
    }
};

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so callers can read
    // the file at once. Truncating matters because tests write the same path repeatedly with
    // different lengths.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class JournalTest : public testing_support::TempDirTest {
protected:
    static WriterProperties journaled() {
        WriterProperties properties;
        properties.journal = true;
        return properties;
    }

    // Writes row groups of the given sizes (each flushed), then `pending`
    // rows that never reach a row group, and drops the writer as a killed
    // process would: no footer.
    void write_abandoned(const std::filesystem::path& path, const std::vector<std::size_t>& groups,
                         std::size_t pending) {
        // The writer is a local that goes out of scope without close(), which is what leaves the
        // file without a footer.
        auto writer = FileWriter::create(path, kSchema, journaled());
        ASSERT_TRUE(writer) << writer.error();
        const std::int64_t next = write_groups(*writer, groups);
        if (pending > 0) {
            ASSERT_TRUE(writer->write(Rows(next, pending).batch()));
        }
    }

    // The same row groups, closed the normal way.
    void write_closed(const std::filesystem::path& path, const std::vector<std::size_t>& groups) {
        auto writer = FileWriter::create(path, kSchema, {});
        ASSERT_TRUE(writer) << writer.error();
        write_groups(*writer, groups);
        ASSERT_TRUE(writer->close());
    }

    // One flushed row group per size, rows numbered on from 0; the next
    // row's number.
    static std::int64_t write_groups(FileWriter& writer, const std::vector<std::size_t>& groups) {
        std::int64_t next = 0;
        for (const std::size_t rows : groups) {
            // EXPECT is used because gtest's ASSERT macros work only in functions returning void.
            // The flush after each write is what turns each size into a row group of its own.
            EXPECT_TRUE(writer.write(Rows(next, rows).batch()));
            EXPECT_TRUE(writer.flush());
            next += static_cast<std::int64_t>(rows);
        }
        return next;
    }

    Journal journal_of(const std::filesystem::path& path) {
        auto journal = decode_journal(bytes_of(journal_path(path)));
        EXPECT_TRUE(journal) << journal.error();
        // After a failed decode the caller gets an empty Journal, so check the number of row
        // groups before using back() on its vectors.
        return journal ? *journal : Journal{};
    }
};

TEST_F(JournalTest, an_abandoned_file_is_finished_byte_for_byte_as_a_closed_one_would_be) {
    const auto abandoned = dir_ / "abandoned.parquet";
    const auto closed = dir_ / "closed.parquet";
    write_abandoned(abandoned, {300, 7, 1200}, 50);
    write_closed(closed, {300, 7, 1200});
    EXPECT_FALSE(read_back(abandoned).ok) << "no footer yet";

    const auto finished = finish_from_journal(abandoned);
    ASSERT_TRUE(finished) << finished.error();
    // 300 + 7 + 1200 = 1507. The 50 pending rows were not flushed into a row group, so they are
    // not recovered.
    EXPECT_EQ(finished->rows, 1507u);
    EXPECT_EQ(finished->row_groups, 3u);
    EXPECT_EQ(finished->bytes, std::filesystem::file_size(abandoned));
    EXPECT_EQ(bytes_of(abandoned), bytes_of(closed));

    const auto read = read_back(abandoned);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(testing_support::row_group_rows(read.json), (std::vector<long long>{300, 7, 1200}));
    EXPECT_EQ(testing_support::arrow_fields(read.json),
              (std::vector<std::string>{"n Int64 not-null", "levels List<Int32> not-null [item Int32 not-null]"}));

    // Once more: the same file.
    const auto again = finish_from_journal(abandoned);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->rows, 1507u);
    EXPECT_EQ(bytes_of(abandoned), bytes_of(closed));
}

TEST_F(JournalTest, a_closed_file_keeps_its_journal_for_the_caller_and_finishing_it_changes_nothing) {
    const auto path = dir_ / "closed.parquet";
    {
        auto writer = FileWriter::create(path, kSchema, journaled());
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(Rows(0, 40).batch()));
        ASSERT_TRUE(writer->close());
    }
    const auto closed = bytes_of(path);
    // The 40 rows were not flushed explicitly, so this one record comes from close() writing the
    // last row group.
    EXPECT_EQ(journal_of(path).row_groups.size(), 1u);
    const auto finished = finish_from_journal(path);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->rows, 40u);
    EXPECT_EQ(bytes_of(path), closed);
}

TEST_F(JournalTest, a_torn_or_damaged_tail_loses_only_the_row_groups_it_touches) {
    const auto original = dir_ / "original.parquet";
    write_abandoned(original, {10, 20, 30}, 0);
    const auto journal = bytes_of(journal_path(original));
    const auto file = bytes_of(original);
    // Size in bytes of one journal record, used to find records from the end: with two columns, 4
    // + 8 * (4 + 8) + 8 = 108.
    const std::size_t record = 4 + 8 * (4 + 4 * kSchema.size()) + 8;

    struct Case {
        const char* what;
        std::vector<std::uint8_t> journal;
        std::size_t file_size;
        std::uint64_t rows;
    };
    std::vector<Case> cases;
    cases.push_back({"last record cut short", {journal.begin(), journal.end() - 5}, file.size(), 30});
    auto flipped = journal;
    // Flips one bit in byte 12 of the last record, leaving its length and the two earlier records
    // as they were. Rows 0 to 29 from the groups of 10 and 20 must survive.
    flipped[flipped.size() - record + 12] ^= 0x40;
    cases.push_back({"last record damaged", flipped, file.size(), 30});
    auto zeros = journal;
    // The 64 zeros are shorter than a record and must not be taken for one, so all 10 + 20 + 30 =
    // 60 rows remain.
    zeros.insert(zeros.end(), 64, 0);
    cases.push_back({"zeros after the last record", zeros, file.size(), 60});
    // A power cut that kept the journal but not the data of the last group.
    cases.push_back({"file shorter than its last row group", journal, file.size() - 10, 30});
    // Removing all three records leaves a valid header that describes no row groups. That counts
    // as success with 0 rows, not as an error.
    cases.push_back({"header only", {journal.begin(), journal.end() - 3 * record}, file.size(), 0});

    for (const Case& c : cases) {
        const auto path = dir_ / "case.parquet";
        // Both files are written anew for each case, because finishing the previous case may have
        // appended a footer to this path.
        put_bytes(path, {file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.file_size)});
        put_bytes(journal_path(path), c.journal);
        const auto finished = finish_from_journal(path);
        ASSERT_TRUE(finished) << c.what << ": " << finished.error();
        EXPECT_EQ(finished->rows, c.rows) << c.what;
        if (c.rows == 0) {
            EXPECT_EQ(std::filesystem::file_size(path), c.file_size) << c.what << ": left untouched";
            // With nothing recovered the file still has no footer, so the readers could not open
            // it.
            continue;
        }
        const auto read = read_back(path);
        ASSERT_TRUE(read.ok) << c.what << ": " << read.error;
        std::vector<std::string> expected(c.rows);
        // The reader prints 64-bit integers as decimal strings, so 30 rows are expected as "0" to
        // "29".
        for (std::size_t i = 0; i < c.rows; ++i) expected[i] = std::to_string(i);
        EXPECT_EQ(testing_support::column_values(read.json, "n"), nlohmann::json(expected)) << c.what;
    }
}

TEST_F(JournalTest, what_cannot_be_finished_says_why) {
    const auto path = dir_ / "x.parquet";
    write_abandoned(path, {5}, 0);
    auto journal = bytes_of(journal_path(path));

    auto missing = finish_from_journal(dir_ / "none.parquet");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("none.parquet.journal"), std::string::npos) << missing.error();

    journal[6] ^= 0x01;  // inside the header
    put_bytes(journal_path(path), journal);
    const auto damaged = finish_from_journal(path);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), "journal header is damaged");

    // These four bytes are Parquet's own magic. A file of another kind must be told apart from a
    // journal whose header is damaged.
    put_bytes(journal_path(path), {'P', 'A', 'R', '1'});
    const auto foreign = finish_from_journal(path);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "not a row-group journal");
}

TEST_F(JournalTest, a_file_abandoned_at_the_formats_row_group_limit_is_finished_with_ordinals_in_order) {
    move_to_memory();  // every row group is synced twice
    const auto path = dir_ / "full.parquet";
    WriterProperties properties = journaled();
    // One row per group makes the single write below produce kMaxRowGroups groups, with n equal to
    // the group's index.
    properties.max_row_group_rows = 1;
    {
        auto writer = FileWriter::create(path, kSchema, properties);
        ASSERT_TRUE(writer) << writer.error();
        ASSERT_TRUE(writer->write(Rows(0, kMaxRowGroups).batch()));
        EXPECT_FALSE(writer->write(Rows(kMaxRowGroups, 1).batch())) << "no row group past the limit";
    }
    const auto finished = finish_from_journal(path);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->row_groups, kMaxRowGroups);
    EXPECT_EQ(finished->rows, kMaxRowGroups);

    // Only column n is read, since reading a file with this many row groups whole takes seconds.
    const auto read = read_back(path, "n");
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_TRUE(testing_support::ordinals_are_indexes(read.json, kMaxRowGroups));
    EXPECT_TRUE(testing_support::counts_up(read.json, "n", 0, kMaxRowGroups));
}

TEST_F(JournalTest, records_past_the_formats_row_group_limit_are_not_read) {
    // Sound records of one-row groups, chunks of 10 bytes back to back from
    // the magic, more of them than a file may hold.
    std::vector<std::uint8_t> bytes;
    encode_journal_header(bytes, kSchema);
    std::int64_t at = 4;
    for (std::size_t g = 0; g < kMaxRowGroups + 3; ++g) {
        RowGroupMeta group;
        group.num_rows = 1;
        group.total_byte_size = 20;
        group.total_compressed_size = 20;
        for (std::size_t c = 0; c < kSchema.size(); ++c) {
            // Group g covers bytes 4 + 20g to 24 + 20g, two chunks of 10 each. The ordinal is left
            // unset, so the decoder has to number the groups by their position.
            group.columns.push_back(ColumnChunkMeta{kSchema[c].type, {}, 1, 10, 10, at});
            at += 10;
        }
        encode_journal_record(bytes, group, at);
    }
    const auto journal = decode_journal(bytes);
    ASSERT_TRUE(journal) << journal.error();
    ASSERT_EQ(journal->row_groups.size(), kMaxRowGroups);
    for (std::size_t g = 0; g < kMaxRowGroups; ++g) {
        ASSERT_EQ(journal->row_groups[g].ordinal, static_cast<std::int16_t>(g)) << "row group " << g;
    }
    // The end of the last group kept, not of the three surplus ones that follow it in the journal.
    EXPECT_EQ(journal->end_offsets.back(), 4 + 20 * static_cast<std::int64_t>(kMaxRowGroups));
}

TEST_F(JournalTest, a_row_group_that_cannot_be_written_leaves_no_record_and_later_ones_follow_on) {
    // Files may not grow past 64 KiB: a row group that would cross it is
    // cut off again, and the journal keeps describing exactly the file.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    const auto path = dir_ / "limited.parquet";
    auto writer = FileWriter::create(path, kSchema, journaled());
    ASSERT_TRUE(writer);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again afterwards. With SIGXFSZ ignored,
    // a write past it fails with an error instead of killing the process.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<bool> outcomes;
    for (const std::size_t rows : {100, 1000000, 100}) {
        // A million random 64-bit values take about 8 MB in column n alone, far over the limit,
        // while 100 plain rows fit easily. The write must still succeed; the failure is expected
        // from flush().
        ASSERT_TRUE(writer->write((rows > 100 ? Rows::noise(rows) : Rows(0, rows)).batch()));
        outcomes.push_back(writer->flush().has_value());
    }
    // Restored before close() and read_back(), because a child process such as node inherits the
    // limit.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(writer->rows_on_disk(), 200u);

    const Journal journal = journal_of(path);
    ASSERT_EQ(journal.row_groups.size(), 2u);
    // Compared before close() adds the footer. Equality shows that the failed group's partial
    // bytes were cut off and that the third group was recorded where it really lies.
    EXPECT_EQ(static_cast<std::uint64_t>(journal.end_offsets.back()), std::filesystem::file_size(path));
    ASSERT_TRUE(writer->close());
    const auto read = read_back(path);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(testing_support::row_group_rows(read.json), (std::vector<long long>{100, 100}));
}

}  // namespace
}  // namespace qorv::parquet
