/*
 * Turns a schema and the sizes and offsets of row groups into Thrift compact bytes, appended to
 * the caller's vector. encode_footer is the outermost step: through encode_file_metadata it walks
 * the schema, then the row groups, then their column chunks, with one CompactWriter passed down.
 * Struct fields go out in rising id order, and a list states its element count before its
 * elements, so a count and the loop after it must change together. The mappings from column type
 * to physical type, encoding and path are kept in one place each, so that the parts of the footer
 * agree.
 */
#include "parquet/file_metadata.hpp"

#include "parquet/thrift_compact.hpp"

namespace qorv::parquet {

namespace {

// Parquet's codes for the schema annotations we use.
constexpr std::int32_t kRequired = 0;
constexpr std::int32_t kRepeated = 2;
constexpr std::int32_t kConvertedList = 3;
constexpr std::int32_t kConvertedInt8 = 15;
constexpr std::int32_t kConvertedInt16 = 16;
constexpr std::int32_t kPageTypeData = 0;

// Field ids of the footer's Thrift structs.
namespace schema_element {
constexpr std::int16_t type = 1, repetition_type = 3, name = 4, num_children = 5, converted_type = 6,
                       logical_type = 10;
}
namespace logical_type {
constexpr std::int16_t list = 3, integer = 10;
}

// An int_bits of 0 means no annotation. 8 and 16 mark a narrow integer that is stored as Int32,
// and both the older converted type and the newer logical type are written, so that readers
// knowing either one restore the width.
void encode_leaf(CompactWriter& w, std::string_view name, PhysicalType type, int int_bits) {
    w.begin_struct();
    w.field_i32(schema_element::type, static_cast<std::int32_t>(type));
    w.field_i32(schema_element::repetition_type, kRequired);
    w.field_binary(schema_element::name, name);
    if (int_bits != 0) {
        w.field_i32(schema_element::converted_type, int_bits == 8 ? kConvertedInt8 : kConvertedInt16);
        w.begin_struct_field(schema_element::logical_type);
        w.begin_struct_field(logical_type::integer);
        w.field_i8(1, static_cast<std::int8_t>(int_bits));  // bitWidth
        w.field_bool(2, true);                              // isSigned
        w.end_struct();
        w.end_struct();
    }
    w.end_struct();
}

// A group here has exactly one child, the element written right after it. The caller must follow
// this call with that child, since the flat schema list has no other sign of nesting.
void encode_group(CompactWriter& w, std::string_view name, std::int32_t repetition, bool list_annotation) {
    w.begin_struct();
    w.field_i32(schema_element::repetition_type, repetition);
    w.field_binary(schema_element::name, name);
    w.field_i32(schema_element::num_children, 1);
    if (list_annotation) {
        w.field_i32(schema_element::converted_type, kConvertedList);
        w.begin_struct_field(schema_element::logical_type);
        // The list annotation has no fields of its own. Its presence is the whole message, so the
        // struct is opened and closed empty.
        w.begin_struct_field(logical_type::list);
        w.end_struct();
        w.end_struct();
    }
    w.end_struct();
}

// Must agree with what encode_schema writes: one root, one element for a flat column, three for a
// list. One Int64 and one ListFloat64 column give 1 + 1 + 3 = 5.
std::size_t schema_element_count(const Schema& schema) {
    std::size_t count = 1;
    for (const auto& field : schema) {
        count += is_list(field.type) ? 3 : 1;
    }
    return count;
}

// Writes the schema tree flattened depth first, parents before children. The root's child count is
// the number of columns, not of elements: 2 where the list header says 5.
void encode_schema(CompactWriter& w, const Schema& schema) {
    w.begin_list_field(2, CompactType::Struct, schema_element_count(schema));
    w.begin_struct();
    w.field_binary(schema_element::name, "schema");
    w.field_i32(schema_element::num_children, static_cast<std::int32_t>(schema.size()));
    w.end_struct();
    for (const auto& field : schema) {
        // A new column type needs a case here. Without one it would write nothing although
        // schema_element_count has counted it, and the list would be shorter than its header says.
        switch (field.type) {
            case ColumnType::Int8: encode_leaf(w, field.name, PhysicalType::Int32, 8); break;
            case ColumnType::Int16: encode_leaf(w, field.name, PhysicalType::Int32, 16); break;
            case ColumnType::Int32: encode_leaf(w, field.name, PhysicalType::Int32, 0); break;
            case ColumnType::Int64: encode_leaf(w, field.name, PhysicalType::Int64, 0); break;
            case ColumnType::Float64: encode_leaf(w, field.name, PhysicalType::Double, 0); break;
            case ColumnType::ListFloat64:
            case ColumnType::ListInt32:
                encode_group(w, field.name, kRequired, true);
                encode_group(w, "list", kRepeated, false);
                encode_leaf(w, "item", physical_type(field.type), 0);
                break;
        }
    }
}

void encode_column_chunk(CompactWriter& w, const ColumnChunkMeta& c) {
    w.begin_struct();
    // file_offset: where the chunk starts, since no copy of its metadata
    // follows the pages.
    w.field_i64(2, c.data_page_offset);
    w.begin_struct_field(3);
    w.field_i32(1, static_cast<std::int32_t>(physical_type(c.type)));
    const bool levels = is_list(c.type);
    // One encoding for the values and, for lists, a second for the repetition and definition
    // levels. The count given here has to match the elements written below.
    w.begin_list_field(2, CompactType::I32, levels ? 2 : 1);
    w.element_i32(static_cast<std::int32_t>(values_encoding(c.type)));
    if (levels) {
        w.element_i32(static_cast<std::int32_t>(Encoding::Rle));
    }
    w.begin_list_field(3, CompactType::Binary, c.path_in_schema.size());
    for (const auto& name : c.path_in_schema) {
        w.element_binary(name);
    }
    w.field_i32(4, kCodecZstd);
    w.field_i64(5, c.num_values);
    w.field_i64(6, c.total_uncompressed_size);
    w.field_i64(7, c.total_compressed_size);
    // The same offset as in field 2: the chunk starts directly with its data page. The first chunk
    // of a file has 4 in both, just after the magic.
    w.field_i64(9, c.data_page_offset);
    w.end_struct();
    w.end_struct();
}

void encode_row_group(CompactWriter& w, const RowGroupMeta& g) {
    w.begin_struct();
    w.begin_list_field(1, CompactType::Struct, g.columns.size());
    for (const auto& column : g.columns) {
        encode_column_chunk(w, column);
    }
    w.field_i64(2, g.total_byte_size);
    w.field_i64(3, g.num_rows);
    w.field_i64(5, g.file_offset);
    w.field_i64(6, g.total_compressed_size);
    w.field_i16(7, g.ordinal);
    w.end_struct();
}

}  // namespace

// The default takes in the 8-, 16- and 32-bit integers and the list of Int32. A new type with
// another width needs its own case, or it would be declared as Int32 without any error.
PhysicalType physical_type(ColumnType type) noexcept {
    switch (type) {
        case ColumnType::Int64: return PhysicalType::Int64;
        case ColumnType::Float64:
        case ColumnType::ListFloat64: return PhysicalType::Double;
        default: return PhysicalType::Int32;
    }
}

// The list test is needed beside the one for doubles: ListInt32 has an integer physical type and
// would otherwise be delta encoded.
Encoding values_encoding(ColumnType type) noexcept {
    // A list of a book's levels repeats much of the row before it, which
    // the compressor finds in plain bytes and no longer finds once the
    // values are packed at odd bit widths.
    return is_list(type) || physical_type(type) == PhysicalType::Double ? Encoding::Plain
                                                                        : Encoding::DeltaBinaryPacked;
}

// The names must be those encode_schema gives the same column, because readers match a chunk to
// its leaf by this path.
std::vector<std::string> leaf_path(const Field& field) {
    if (is_list(field.type)) {
        return {field.name, "list", "item"};
    }
    return {field.name};
}

void encode_data_page_header(std::vector<std::uint8_t>& out, const DataPageHeader& header) {
    CompactWriter w(out);
    w.begin_struct();
    w.field_i32(1, kPageTypeData);
    w.field_i32(2, header.uncompressed_page_size);
    w.field_i32(3, header.compressed_page_size);
    w.begin_struct_field(5);
    w.field_i32(1, header.num_values);
    w.field_i32(2, static_cast<std::int32_t>(header.encoding));
    // Both level encodings are stated for flat columns too, since the format requires the fields
    // even where a page holds no levels.
    w.field_i32(3, static_cast<std::int32_t>(Encoding::Rle));  // definition levels
    w.field_i32(4, static_cast<std::int32_t>(Encoding::Rle));  // repetition levels
    w.end_struct();
    w.end_struct();
}

// The row count is taken from meta as it is and not summed from the row groups, so the caller must
// keep the two in step.
void encode_file_metadata(std::vector<std::uint8_t>& out, const Schema& schema, const FileMeta& meta) {
    CompactWriter w(out);
    w.begin_struct();
    w.field_i32(1, 2);  // format version: the logical-type annotations need 2
    encode_schema(w, schema);
    w.field_i64(3, meta.num_rows);
    w.begin_list_field(4, CompactType::Struct, meta.row_groups.size());
    for (const auto& group : meta.row_groups) {
        encode_row_group(w, group);
    }
    w.begin_list_field(5, CompactType::Struct, 1);
    w.begin_struct();
    w.field_binary(1, "ARROW:schema");
    w.field_binary(2, meta.arrow_schema);
    w.end_struct();
    w.field_binary(6, meta.created_by);
    w.end_struct();
}

void encode_footer(std::vector<std::uint8_t>& out, const Schema& schema, const FileMeta& meta) {
    // The vector may already hold other bytes. Measuring from here keeps them out of the length.
    const std::size_t start = out.size();
    encode_file_metadata(out, schema, meta);
    // The length covers the metadata alone, not itself or the magic, because a reader goes back
    // that far from the last 8 bytes. A length of 300 is written as 2C 01 00 00.
    const auto length = static_cast<std::uint32_t>(out.size() - start);
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
    out.insert(out.end(), kParquetMagic.begin(), kParquetMagic.end());
}

}  // namespace qorv::parquet
