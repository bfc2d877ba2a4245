#pragma once
// The row-group journal of a Parquet file being written: a small append-only
// file beside it ("<file>.journal") that holds the file's schema and, for
// every row group already on disk, the metadata its footer will need. The
// writer appends one record after each row group has reached stable storage
// and syncs it, so after a crash (a killed process, a power cut) the file
// can be finished from the journal alone: cut back to the end of its last
// recorded row group and given the footer it would have had.
//
// Layout, every integer little-endian:
//   header: "QRJ1", u32 field count, per field (u8 column type, u16 name
//           length, the name), u64 FNV-1a of everything before it;
//   record: u32 payload length, payload, u64 FNV-1a of length and payload;
//           payload: i64 num_rows, i64 end_offset (the file's size after
//           the row group), i64 total_byte_size, i64 total_compressed_size,
//           then per column i64 num_values, i64 total_uncompressed_size,
//           i64 total_compressed_size, i64 data_page_offset.
// A record that is cut short or fails its checksum ends the journal: it can
// only be the tail that a crash interrupted. So does a record whose values,
// checksum or not, do not fit the schema and the records before it (chunks
// back to back from the end of the previous row group, each chunk's value
// count equal to the rows for a flat column and not below them for a list
// column, sizes that add up, a total row count that fits in 64 bits): the
// journal is read back from disk and its values end up in a footer that
// readers trust. Records past the first kMaxRowGroups are ignored: no file
// holds more row groups, so they cannot describe one of its row groups.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "parquet/file_metadata.hpp"
#include "parquet/schema.hpp"

namespace qorv::parquet {

// "<file>.journal" beside the Parquet file.
std::filesystem::path journal_path(const std::filesystem::path& file);

void encode_journal_header(std::vector<std::uint8_t>& out, const Schema& schema);
void encode_journal_record(std::vector<std::uint8_t>& out, const RowGroupMeta& group, std::int64_t end_offset);

struct Journal {
    Schema schema;
    // In file order, at most kMaxRowGroups, each with its columns' types and
    // paths filled in from the schema; file_offset and ordinal (the index)
    // follow from the order.
    std::vector<RowGroupMeta> row_groups;
    std::vector<std::int64_t> end_offsets;  // one per row group
};

// Reads a journal. The error says why the header cannot be read; records
// from the first one that is torn, damaged or inconsistent on, and those past
// the format's row-group limit, are ignored.
Result<Journal> decode_journal(std::span<const std::uint8_t> bytes);

struct FinishedFromJournal {
    std::uint64_t rows = 0;
    std::uint64_t row_groups = 0;
    std::uint64_t bytes = 0;  // the file's size with its footer
};

// Finishes a Parquet file that its writer left without a footer (or with
// one of unknown state): cuts it back to the end of the last row group
// that both the journal and the file hold whole, appends the footer and
// syncs it. Doing it again gives the same file. A journal that records no
// row group the file holds leaves the file untouched and gives 0 rows. The
// journal itself is left for the caller to remove once the file is
// accounted for.
Result<FinishedFromJournal> finish_from_journal(const std::filesystem::path& file);

}  // namespace qorv::parquet
