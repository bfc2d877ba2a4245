/*
 * Buffers batches column by column into a row group and moves each row group to disk as a whole.
 * write() checks a batch, splits it at the row limit and calls flush() when a group is full;
 * close() flushes what remains and appends the footer. They share State, whose file_size and meta
 * advance only once a row group is written and, with a journal, recorded. Until then a failed step
 * can cut the file back to file_size. A writer that was moved from has no State, so it may only be
 * assigned to or destroyed.
 */
#include "parquet/file_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "parquet/arrow_schema.hpp"
#include "parquet/column_chunk.hpp"
#include "parquet/file_io.hpp"
#include "parquet/file_metadata.hpp"
#include "parquet/journal.hpp"

namespace qorv::parquet {

namespace {

// The largest list row we accept: its page must stay below 2 GiB.
constexpr std::size_t kMaxListRowBytes = std::size_t{1} << 30;

// Row r owns the values from offsets[r] up to offsets[r + 1]. The rows [1, 2], [] and [3] need the
// offsets 0, 2, 2, 3, and no rows at all still need the single offset 0. The byte limit allows
// 134217728 doubles in one row.
template <class T>
bool list_offsets_valid(const ListValues<T>& list, std::size_t rows) {
    // The size is compared first, because the reads of offsets[0] and offsets[rows] rely on it.
    if (list.offsets.size() != rows + 1 || list.offsets[0] != 0 ||
        static_cast<std::size_t>(list.offsets[rows]) != list.values.size()) {
        return false;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        if (list.offsets[r + 1] < list.offsets[r] ||
            static_cast<std::size_t>(list.offsets[r + 1] - list.offsets[r]) * sizeof(T) > kMaxListRowBytes) {
            return false;
        }
    }
    return true;
}

}  // namespace

int effective_zstd_level(int configured) noexcept { return configured >= 1 && configured <= 22 ? configured : 3; }

// Looks only at the batch and changes nothing, so write() can refuse a misfit before a column is
// touched. Types are compared before row counts, and the first column that does not fit decides
// the error.
Result<void> check_batch(const Schema& schema, const RecordBatch& batch) {
    if (batch.columns.size() != schema.size()) {
        return unexpected(fmt::format("batch has {} columns, the schema {}", batch.columns.size(), schema.size()));
    }
    for (std::size_t i = 0; i < schema.size(); ++i) {
        const auto& field = schema[i];
        const auto& column = batch.columns[i];
        // Compares the variant's alternative with the number of the column type. The alternatives
        // must therefore stand in the same order as the ColumnType values.
        if (column.index() != static_cast<std::size_t>(field.type)) {
            return unexpected(fmt::format("column '{}' does not hold {} values", field.name, to_text(field.type)));
        }
        const bool fits = std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // A list column has as many values as its rows have elements together, so its rows
                // are counted by the offsets instead.
                if constexpr (std::is_same_v<V, ListValues<double>> || std::is_same_v<V, ListValues<std::int32_t>>) {
                    return list_offsets_valid(v, batch.num_rows);
                } else {
                    return v.size() == batch.num_rows;
                }
            },
            column);
        if (!fits) {
            return unexpected(fmt::format("column '{}' does not hold {} rows", field.name, batch.num_rows));
        }
    }
    return {};
}

// Owns both descriptors from the moment they are opened, so that each early return in create()
// closes them through the destructor.
struct FileWriter::State {
    State(int fd, Schema schema_in, WriterProperties properties_in)
        : fd(fd),
          schema(std::move(schema_in)),
          properties(properties_in),
          zstd(effective_zstd_level(properties_in.compression_level)) {
        columns.reserve(schema.size());
        for (const auto& field : schema) {
            columns.emplace_back(field.type, properties.data_page_size);
        }
    }
    // close() sets the descriptors to -1 once it has taken them over, so none is closed twice.
    ~State() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (journal_fd >= 0) {
            ::close(journal_fd);
        }
    }

    // Takes the row group in progress out of the columns again.
    void discard_row_group() {
        // Serves failure and success alike: after a good flush() the bytes are on disk and the
        // columns start over for the next row group.
        for (auto& column : columns) {
            column.reset();
        }
        rows_in_group = 0;
    }

    // The file ends after the last whole row group again.
    void cut_back() {
        // ftruncate does not move the write position. If a failed write got from 1000 to 1400, the
        // next row group would otherwise land at 1400, behind a gap of zeros, while its metadata
        // said 1000.
        if (::ftruncate(fd, static_cast<off_t>(file_size)) == 0) {
            ::lseek(fd, static_cast<off_t>(file_size), SEEK_SET);
        }
    }

    // The journal ends after its last whole record again.
    void cut_back_journal() {
        if (::ftruncate(journal_fd, static_cast<off_t>(journal_size)) == 0) {
            ::lseek(journal_fd, static_cast<off_t>(journal_size), SEEK_SET);
        }
    }

    // The row group just written reaches stable storage, then its record
    // in the journal does; on failure neither stays.
    Result<void> record_row_group(const RowGroupMeta& group, std::uint64_t end) {
        if (journal_fd < 0) {
            return {};
        }
        // The data goes first. A record that reached storage before it could describe a row group
        // that a power cut then took away.
        if (auto synced = sync_data(fd); !synced) {
            return synced;
        }
        record.clear();
        encode_journal_record(record, group, static_cast<std::int64_t>(end));
        auto written = write_all(journal_fd, record);
        if (written) {
            written = sync_data(journal_fd);
        }
        if (!written) {
            // journal_size has not moved yet, so this removes the partial record. Left in place,
            // it would end the reading of the journal there and hide the records after it.
            cut_back_journal();
            return written;
        }
        journal_size += record.size();
        return {};
    }

    int fd = -1;
    Schema schema;
    WriterProperties properties;
    ZstdCompressor zstd;
    std::vector<ColumnChunkWriter> columns;
    // Grows into the footer: flush() adds each finished row group, close() encodes the whole.
    FileMeta meta;
    std::uint64_t file_size = 0;  // bytes on disk: the magic and whole row groups
    std::uint64_t rows_in_group = 0;
    bool closed = false;
    // Stays -1 without a journal, which is how the other methods tell whether to sync and record.
    int journal_fd = -1;
    std::uint64_t journal_size = 0;  // bytes of the header and whole records
    // Kept between row groups to reuse its memory; its content matters only within
    // record_row_group.
    std::vector<std::uint8_t> record;
};

FileWriter::FileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
FileWriter::~FileWriter() = default;

Result<FileWriter> FileWriter::create(const std::filesystem::path& path, Schema schema, WriterProperties properties) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return unexpected(system_message(errno));
    }
    auto state = std::make_unique<State>(fd, std::move(schema), properties);
    // Read from the state, because the schema parameter has been moved from by now.
    state->meta.arrow_schema = arrow_schema_metadata(state->schema);
    state->meta.created_by = kCreatedBy;
    if (auto written = write_all(fd, kParquetMagic);
        !written) {
        return unexpected(written.error());
    }
    // The first row group starts right after the magic, at byte 4, and decode_journal counts on
    // the same start.
    state->file_size = kParquetMagic.size();
    if (properties.journal) {
        const auto journal = journal_path(path);
        state->journal_fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (state->journal_fd < 0) {
            return unexpected(system_message(errno));
        }
        std::vector<std::uint8_t> header;
        encode_journal_header(header, state->schema);
        auto written = write_all(state->journal_fd, header);
        if (written) {
            // The header is on storage before a row group can be recorded, since records cannot be
            // decoded without its schema.
            written = sync_data(state->journal_fd);
        }
        if (!written) {
            return unexpected(written.error());
        }
        state->journal_size = header.size();
        // Crash recovery finds a file by its journal: both names must
        // survive a power cut. A failed sync does not fail the file: its
        // rows would then be lost for certain, not only after a power cut.
        (void)sync_directory(path.parent_path());
    }
    return FileWriter(std::move(state));
}

const Schema& FileWriter::schema() const noexcept { return state_->schema; }

std::uint64_t FileWriter::rows() const noexcept {
    return static_cast<std::uint64_t>(state_->meta.num_rows) + state_->rows_in_group;
}

std::uint64_t FileWriter::rows_on_disk() const noexcept { return static_cast<std::uint64_t>(state_->meta.num_rows); }

std::uint64_t FileWriter::rows_in_row_group() const noexcept { return state_->rows_in_group; }

std::size_t FileWriter::row_groups() const noexcept { return state_->meta.row_groups.size(); }

// Each piece of a batch but the last fills its row group and is flushed. If a later piece fails,
// the earlier ones are therefore already on disk and stay there, so an error does not mean that no
// row was taken.
Result<void> FileWriter::write(const RecordBatch& batch) {
    State& s = *state_;
    if (s.closed) {
        return unexpected(std::string("the file is closed"));
    }
    if (auto checked = check_batch(s.schema, batch); !checked) {
        return checked;
    }
    // A limit of 0 counts as 1; otherwise the division below would be by zero.
    const std::uint64_t max_rows = std::max<std::uint64_t>(s.properties.max_row_group_rows, 1);
    // The rows in progress and the batch's, in row groups of at most
    // max_rows: the last of them, even if not full, needs its place too.
    const std::uint64_t pending = s.rows_in_group + batch.num_rows;
    // Rounds up. With a limit of 100, 30 rows in progress and a batch of 250, 280 rows are pending
    // and need 3 row groups; the loop then takes 70, 100 and 80 rows.
    const std::uint64_t needed = pending / max_rows + (pending % max_rows != 0 ? 1 : 0);
    if (needed > kMaxRowGroups - s.meta.row_groups.size()) {
        return unexpected(fmt::format("a Parquet file holds at most {} row groups", kMaxRowGroups));
    }
    std::size_t done = 0;
    // A batch that crosses the row-group limit goes into two (or more) row
    // groups; only the rows that have not reached the file are ever taken back.
    while (done < batch.num_rows) {
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(batch.num_rows - done, max_rows - s.rows_in_group));
        // All columns are marked before the first append. If the third column fails, the first two
        // have already grown and must go back as well, or the columns would hold different numbers
        // of rows.
        for (auto& column : s.columns) {
            column.checkpoint();
        }
        for (std::size_t i = 0; i < s.columns.size(); ++i) {
            if (auto appended = s.columns[i].append(batch.columns[i], done, done + take, s.zstd); !appended) {
                for (auto& column : s.columns) {
                    column.rollback();
                }
                return appended;
            }
        }
        for (auto& column : s.columns) {
            column.commit();
        }
        s.rows_in_group += take;
        done += take;
        if (s.rows_in_group >= max_rows) {
            if (auto flushed = flush(); !flushed) {
                return flushed;
            }
        }
    }
    return {};
}

// On failure the whole row group in progress is dropped, including rows from earlier batches whose
// write() succeeded, and rows() falls back to rows_on_disk().
Result<void> FileWriter::flush() {
    State& s = *state_;
    if (s.closed) {
        return unexpected(std::string("the file is closed"));
    }
    if (s.rows_in_group == 0) {
        return {};
    }
    // Nothing has reached the file during this loop, so an error needs no cut back, only the
    // discard.
    for (auto& column : s.columns) {
        if (auto finished = column.finish(s.zstd); !finished) {
            s.discard_row_group();
            return finished;
        }
    }
    RowGroupMeta group;
    group.num_rows = static_cast<std::int64_t>(s.rows_in_group);
    group.file_offset = static_cast<std::int64_t>(s.file_size);
    // Below kMaxRowGroups: write() leaves room for every row group it starts.
    group.ordinal = static_cast<std::int16_t>(s.meta.row_groups.size());
    // Offsets are worked out before the write and hold because the chunks go out back to back in
    // the same order. Starting at 4, columns of 100 and 50 bytes get the offsets 4 and 104, and
    // the row group ends at 154.
    std::int64_t at = group.file_offset;
    for (std::size_t i = 0; i < s.columns.size(); ++i) {
        const auto& column = s.columns[i];
        ColumnChunkMeta chunk;
        chunk.type = s.schema[i].type;
        chunk.path_in_schema = leaf_path(s.schema[i]);
        chunk.num_values = column.totals().num_values;
        chunk.total_uncompressed_size = column.totals().total_uncompressed_size;
        chunk.total_compressed_size = column.totals().total_compressed_size;
        chunk.data_page_offset = at;
        at += static_cast<std::int64_t>(column.bytes().size());
        group.total_byte_size += chunk.total_uncompressed_size;
        group.total_compressed_size += chunk.total_compressed_size;
        group.columns.push_back(std::move(chunk));
    }
    for (const auto& column : s.columns) {
        if (auto written = write_all(s.fd, column.bytes()); !written) {
            s.cut_back();
            s.discard_row_group();
            return written;
        }
    }
    if (auto recorded = s.record_row_group(group, static_cast<std::uint64_t>(at)); !recorded) {
        s.cut_back();
        s.discard_row_group();
        return recorded;
    }
    // Only from here on does the row group count. The failure paths above needed the old file_size
    // to find the place to cut.
    s.file_size = static_cast<std::uint64_t>(at);
    s.meta.num_rows += group.num_rows;
    s.meta.row_groups.push_back(std::move(group));
    s.discard_row_group();
    return {};
}

// The writer stays open when the flush or the footer fails, so close() may be called again. After
// a failed flush that second call writes a footer without the dropped row group.
Result<void> FileWriter::close() {
    State& s = *state_;
    if (s.closed) {
        return unexpected(std::string("the file is closed"));
    }
    if (auto flushed = flush(); !flushed) {
        return flushed;
    }
    std::vector<std::uint8_t> footer;
    encode_footer(footer, s.schema, s.meta);
    auto written = write_all(s.fd, footer);
    if (written && s.journal_fd >= 0) {
        // With a journal the footer is synced as well, so that the caller can drop the journal
        // after success without depending on unsynced data.
        written = sync_data(s.fd);
    }
    if (!written) {
        s.cut_back();
        return written;
    }
    // Set before the descriptors are closed: the footer is complete, and an error from the
    // system's close is reported but cannot be retried.
    s.closed = true;
    if (s.journal_fd >= 0) {
        ::close(std::exchange(s.journal_fd, -1));
    }
    // Once closed, the number may be given to another file in the process, so the destructor must
    // not see it again.
    const int fd = std::exchange(s.fd, -1);
    if (::close(fd) != 0) {
        return unexpected(system_message(errno));
    }
    return {};
}

}  // namespace qorv::parquet
