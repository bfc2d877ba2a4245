// Row-group journals are read back from disk by crash recovery, whatever a
// crash, a full disk or a user left in them.
//
// Each input is read twice: as a journal as it stands, and as the fields of
// one (a header, then records) that the journal's own encoder frames and
// checksums. Mutations of a journal almost never keep its checksums, so
// only the second reading reaches the checks of the values behind them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "parquet/file_metadata.hpp"
#include "parquet/journal.hpp"

namespace {

using qorv::parquet::ColumnChunkMeta;
using qorv::parquet::ColumnType;
using qorv::parquet::Journal;
using qorv::parquet::RowGroupMeta;

// More columns make records longer without reaching anything new.
constexpr std::size_t kMaxColumns = 4;

template <class T>
bool take(std::span<const std::uint8_t>& bytes, T& value) {
    if (bytes.size() < sizeof(T)) return false;
    std::make_unsigned_t<T> bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bits |= static_cast<std::make_unsigned_t<T>>(bytes[i]) << (8 * i);
    }
    value = static_cast<T>(bits);
    bytes = bytes.subspan(sizeof(T));
    return true;
}

// One byte for the column count, one per column type (a type past the last
// one included), then records of little-endian 64-bit values in the order
// the journal stores them.
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    std::uint8_t count = 0;
    if (!take(bytes, count)) return out;
    qorv::parquet::Schema schema;
    for (std::size_t i = 0; i < count % kMaxColumns + 1; ++i) {
        std::uint8_t type = 0;
        if (!take(bytes, type)) return out;
        schema.push_back({"c" + std::to_string(i), static_cast<ColumnType>(type % 8)});
    }
    qorv::parquet::encode_journal_header(out, schema);
    for (;;) {
        RowGroupMeta group;
        std::int64_t end_offset = 0;
        if (!take(bytes, group.num_rows) || !take(bytes, end_offset) || !take(bytes, group.total_byte_size) ||
            !take(bytes, group.total_compressed_size)) {
            return out;
        }
        for (std::size_t i = 0; i < schema.size(); ++i) {
            ColumnChunkMeta& chunk = group.columns.emplace_back();
            if (!take(bytes, chunk.num_values) || !take(bytes, chunk.total_uncompressed_size) ||
                !take(bytes, chunk.total_compressed_size) || !take(bytes, chunk.data_page_offset)) {
                return out;
            }
        }
        qorv::parquet::encode_journal_record(out, group, end_offset);
    }
}

// What crash recovery builds a footer from must hold: no more row groups
// than a file may have, each with its index as its ordinal, back to back
// from the magic, each chunk where the one before it ended, value counts
// that fit the rows, sizes that add up, a row total that fits.
void check_usable(const Journal& journal) {
    if (journal.row_groups.size() > qorv::parquet::kMaxRowGroups) std::abort();
    std::int64_t at = 4;
    std::int64_t rows = 0;
    for (std::size_t g = 0; g < journal.row_groups.size(); ++g) {
        const RowGroupMeta& group = journal.row_groups[g];
        if (group.num_rows <= 0 || group.file_offset != at || group.ordinal != static_cast<std::int16_t>(g) ||
            __builtin_add_overflow(rows, group.num_rows, &rows)) {
            std::abort();
        }
        std::int64_t uncompressed = 0;
        for (const ColumnChunkMeta& chunk : group.columns) {
            const bool values_fit = qorv::parquet::is_list(chunk.type) ? chunk.num_values >= group.num_rows
                                                                       : chunk.num_values == group.num_rows;
            if (chunk.data_page_offset != at || chunk.total_compressed_size <= 0 || !values_fit ||
                __builtin_add_overflow(at, chunk.total_compressed_size, &at) ||
                __builtin_add_overflow(uncompressed, chunk.total_uncompressed_size, &uncompressed)) {
                std::abort();
            }
        }
        if (journal.end_offsets[g] != at || group.total_byte_size != uncompressed ||
            group.total_compressed_size != at - group.file_offset) {
            std::abort();
        }
    }
}

void read_back(std::span<const std::uint8_t> bytes) {
    auto journal = qorv::parquet::decode_journal(bytes);
    if (!journal) return;
    check_usable(*journal);
    // What was read must write out and read back the same.
    std::vector<std::uint8_t> again;
    qorv::parquet::encode_journal_header(again, journal->schema);
    for (std::size_t i = 0; i < journal->row_groups.size(); ++i) {
        qorv::parquet::encode_journal_record(again, journal->row_groups[i], journal->end_offsets[i]);
    }
    auto reread = qorv::parquet::decode_journal(again);
    if (!reread || reread->schema != journal->schema || reread->end_offsets != journal->end_offsets) std::abort();
    // And it must make a footer.
    qorv::parquet::FileMeta meta;
    meta.row_groups = journal->row_groups;
    for (const RowGroupMeta& group : meta.row_groups) meta.num_rows += group.num_rows;
    std::vector<std::uint8_t> footer;
    qorv::parquet::encode_footer(footer, journal->schema, meta);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    read_back(input);
    read_back(framed(input));
    return 0;
}
