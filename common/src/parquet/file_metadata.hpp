#pragma once
// The Parquet footer (FileMetaData) and data page headers of our files, in
// the Thrift compact encoding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parquet/schema.hpp"

namespace qorv::parquet {

// Parquet's codes, as the format fixes them.
enum class PhysicalType : std::int32_t { Int32 = 1, Int64 = 2, Double = 5 };
enum class Encoding : std::int32_t { Plain = 0, Rle = 3, DeltaBinaryPacked = 5 };
inline constexpr std::int32_t kCodecZstd = 6;

// The most row groups a file may hold: a row group's ordinal, its index in
// the file, is a signed 16-bit field. Past it the ordinal would wrap to
// negative numbers, and common readers refuse such a file.
inline constexpr std::size_t kMaxRowGroups = 32767;

// The physical type of a column's leaf.
PhysicalType physical_type(ColumnType type) noexcept;
// How a column's values are encoded, in every page: integer columns as
// differences, bit-packed; doubles and lists plain.
Encoding values_encoding(ColumnType type) noexcept;

struct DataPageHeader {
    Encoding encoding = Encoding::Plain;  // of the values
    std::int32_t uncompressed_page_size = 0;
    std::int32_t compressed_page_size = 0;
    std::int32_t num_values = 0;  // level entries: rows, or list elements plus empty lists
};

struct ColumnChunkMeta {
    ColumnType type = ColumnType::Int64;
    std::vector<std::string> path_in_schema;
    std::int64_t num_values = 0;
    std::int64_t total_uncompressed_size = 0;  // page headers included
    std::int64_t total_compressed_size = 0;    // page headers included
    std::int64_t data_page_offset = 0;
};

struct RowGroupMeta {
    std::vector<ColumnChunkMeta> columns;
    std::int64_t total_byte_size = 0;  // uncompressed, over all columns
    std::int64_t num_rows = 0;
    std::int64_t file_offset = 0;  // first page of the first column
    std::int64_t total_compressed_size = 0;
    std::int16_t ordinal = 0;  // the row group's index in the file
};

struct FileMeta {
    std::int64_t num_rows = 0;
    std::vector<RowGroupMeta> row_groups;
    std::string arrow_schema;  // the value of the one key "ARROW:schema"
    std::string created_by;
};

// What a Parquet file starts and ends with.
inline constexpr std::array<std::uint8_t, 4> kParquetMagic = {'P', 'A', 'R', '1'};

// The path of a column's leaf: {name} or {name, "list", "item"}.
std::vector<std::string> leaf_path(const Field& field);

void encode_data_page_header(std::vector<std::uint8_t>& out, const DataPageHeader& header);
void encode_file_metadata(std::vector<std::uint8_t>& out, const Schema& schema, const FileMeta& meta);
// What ends a file: the footer (FileMetaData), its 4-byte little-endian
// length and the closing magic.
void encode_footer(std::vector<std::uint8_t>& out, const Schema& schema, const FileMeta& meta);

}  // namespace qorv::parquet
