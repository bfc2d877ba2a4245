#pragma once
// A Parquet file written row group by row group: create (the file is created
// or truncated and starts with the magic), write batches (buffered into the
// row group in progress), flush (the row group goes to disk), close (the last
// row group, then the footer with the Arrow schema as the one key-value
// entry).
//
// Nothing is left half done: a batch that does not fit the schema is refused
// before anything is buffered, a batch that fails while being buffered is
// taken out again, and a row group or footer whose write fails is cut off the
// file again, so the file on disk always ends after a whole row group.
//
// A file never holds more than kMaxRowGroups row groups, each with its index
// in the file as its ordinal: a batch whose rows would need more row groups
// than the file has left is refused whole, so the row group in progress
// always has its place and close() can always end it.
//
// With a journal (WriterProperties::journal), every row group is synced to
// stable storage and then recorded, synced, in "<file>.journal" (see
// journal.hpp); a row group whose sync or record fails is cut off again, so
// the journal always describes exactly the row groups on disk. A file the
// process never closes can then be finished from its journal. close() syncs
// the footer too and leaves the journal for the caller to remove once the
// file is accounted for.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "parquet/file_metadata.hpp"
#include "parquet/schema.hpp"

namespace qorv::parquet {

// Names our writer in the footer of every file.
inline constexpr const char* kCreatedBy = "qorv-parquet version 0.1.0";

struct WriterProperties {
    int compression_level = 3;  // ZSTD level; outside 1..22 the writer uses 3
    std::size_t data_page_size = 1 << 20;
    // The writer closes a row group by itself when it reaches this many rows.
    std::uint64_t max_row_group_rows = 1048576;
    bool journal = false;
};

// The ZSTD level a configured level gives: itself in 1..22, else 3.
int effective_zstd_level(int configured) noexcept;

class FileWriter {
public:
    // Creates (or truncates) the file. The error is the system's message
    // when the file cannot be created or written.
    static Result<FileWriter> create(const std::filesystem::path& path, Schema schema, WriterProperties properties);

    FileWriter(FileWriter&&) noexcept;
    FileWriter& operator=(FileWriter&&) noexcept;
    // Closes the file descriptor; a file not closed with close() has no footer.
    ~FileWriter();

    const Schema& schema() const noexcept;
    // Rows in finished row groups and in the one in progress.
    std::uint64_t rows() const noexcept;
    // Rows in finished row groups: those on disk.
    std::uint64_t rows_on_disk() const noexcept;
    std::uint64_t rows_in_row_group() const noexcept;
    // Finished row groups: those on disk.
    std::size_t row_groups() const noexcept;

    Result<void> write(const RecordBatch& batch);
    // Ends the row group in progress; nothing when it holds no rows.
    Result<void> flush();
    // Writes the last row group and the footer and closes the file.
    Result<void> close();

private:
    struct State;
    explicit FileWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Checks a batch against a schema; the error says what does not fit.
Result<void> check_batch(const Schema& schema, const RecordBatch& batch);

}  // namespace qorv::parquet
