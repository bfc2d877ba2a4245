#pragma once
// Reading typed records out of a parsed TOML document, with error texts in
// one consistent style ("invalid type: string \"x\", expected u64",
// "missing field `engine`", ...) and errors located by line, column and key
// path.
//
// The rules every record of our TOML files follows:
// - a record written as a table is read key by key in file order; keys the
//   record does not know are skipped without looking at their values;
// - a record written as an array is read by position in declaration order;
//   positions past the end take their defaults, and the first one without a
//   default fails with an invalid-length error;
// - a date-time where a record is due counts as a table without keys;
// - an enumeration is its snake_case name, or a one-entry table whose key is
//   the name and whose value is an empty table or array;
// - integers must fit the field's width; floats are refused for integers;
// - the first error ends the read.
#include "common/record_shape.hpp"
#include "common/result.hpp"

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qorv::toml_reader {

struct Error {
    std::string message;
    // Outermost first; array positions are kept as "[i]".
    std::vector<std::string> path;
    // {0, 0} until someone on the way up knows where the error is.
    toml::source_position position{};
    // Just past the failing item, when known with `position`; {0, 0}
    // otherwise.
    toml::source_position end{};

    // Puts `key` in front of the path and, when the error has no position
    // yet, takes that of `value` (with its end), failing that `key_position`.
    Error within(std::string_view key, const toml::node& value,
                 toml::source_position key_position = {}) &&;
    // The same for the element at `index` of an array.
    Error within(std::size_t index, const toml::node& value) &&;

    // "line 3, column 8, key engine.mode: unknown variant ..." with the
    // parts that are known.
    std::string describe() const;
};

template <class T>
using Read = Result<T, Error>;

// ---- error texts --------------------------------------------------------

// How an error text names a value met in the file: boolean `true`,
// integer `-1`, floating point `2.0`, string "a\"b", map, sequence,
// date-time `1979-05-27`.
std::string describe_value(const toml::node& value);

Error invalid_type(const toml::node& met, std::string_view expected);
Error invalid_value(const toml::node& met, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view field);
// `names` in their declared order.
Error unknown_variant(std::string_view met, std::span<const std::string_view> names);

// A TOML syntax error, located where the parser stopped.
Error syntax_error(const toml::parse_error& error);

// ---- scalar values --------------------------------------------------------

Read<bool> read_bool(const toml::node& value);
Read<std::string> read_string(const toml::node& value);
// A float, or an integer widened to a float.
Read<double> read_f64(const toml::node& value);

// An integer only, inside [min, max]; `type_name` is what errors expect
// ("u8", "i32", "usize", ...).
Read<std::int64_t> read_integer_in(const toml::node& value, std::int64_t min, std::int64_t max,
                                   std::string_view type_name);

template <class T>
constexpr std::string_view integer_type_name() {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
    }
}

// An integer that fits T. TOML integers are signed 64-bit, so an unsigned
// 64-bit field takes 0 to 2^63-1.
template <class T>
Read<T> read_integer(const toml::node& value, std::string_view type_name = integer_type_name<T>()) {
    constexpr auto max = std::numeric_limits<T>::max();
    constexpr std::int64_t hi = static_cast<std::uint64_t>(max) > static_cast<std::uint64_t>(INT64_MAX)
                                    ? INT64_MAX
                                    : static_cast<std::int64_t>(max);
    constexpr std::int64_t lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    auto r = read_integer_in(value, lo, hi, type_name);
    if (!r) return unexpected(std::move(r.error()));
    return static_cast<T>(*r);
}

// A list: an array (or array of tables) whose elements `read_element` reads
// in order; anything else is an invalid type expecting "a sequence".
template <class T, class ReadElement>
Read<std::vector<T>> read_list(const toml::node& value, ReadElement&& read_element) {
    const toml::array* array = value.as_array();
    if (array == nullptr) return unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& element = *array->get(i);
        Read<T> r = read_element(element);
        if (!r) return unexpected(std::move(r.error()).within(i, element));
        out.push_back(std::move(*r));
    }
    return out;
}

Read<std::vector<std::string>> read_string_list(const toml::node& value);

// Stores a successful read into `target`; the form every record's field
// reader returns.
template <class T>
Result<void, Error> store(T& target, Read<T> read) {
    if (!read) return unexpected(std::move(read.error()));
    target = std::move(*read);
    return {};
}

// ---- enumerations -------------------------------------------------------

// The position in `names` of the name written, in either enumeration form.
Read<std::size_t> read_variant_index(const toml::node& value, std::span<const std::string_view> names);

// ---- records --------------------------------------------------------------

// Walks a record written in any form and calls `read_field(index, value)`
// (returning Result<void, Error>) for every field present, in file order
// for a table, in position order for an array. Absent optional fields are
// left to the caller's defaults; the first absent required field fails.
// Errors come back with the field's key in their path.
//
// The function form is used so the caller stores each value straight into
// its record without an intermediate tree.
template <class ReadField>
Result<void, Error> read_record(const toml::node& value, const RecordShape& shape,
                                ReadField&& read_field);

// For a file that must not carry a misspelt key, which the record readers
// would skip: the first key of `table` (in file order) that `shape` does
// not name, as "unknown field `x`, expected one of `a`, `b`" with its key
// and place.
Result<void, Error> refuse_unknown_keys(const toml::table& table, const RecordShape& shape);

// The whole document: a leading byte-order mark is skipped; a syntax error,
// a duplicate key or a table defined twice fails with the parser's text at
// its position.
Read<toml::table> parse_document(std::string_view text);

// Why a file could not be read as text: the system's error number of the
// failed call (EFBIG for a file above the cap), or 0 when every byte was read
// but the text is not UTF-8.
struct FileError {
    int os_error = 0;
};

// The whole file at `path` as UTF-8 text. A file above `max_bytes` is
// refused, which keeps a wrong path such as a device from eating memory.
Result<std::string, FileError> read_utf8_file_checked(const std::string& path, std::size_t max_bytes);

// The same, failing with the system's description of the failure ("No such
// file or directory", "Is a directory", ...; for text that is not UTF-8 the
// description of EILSEQ).
Result<std::string, std::string> read_utf8_file(const std::string& path, std::size_t max_bytes);

// ---- implementation details -------------------------------------------------

namespace detail {
// The table's entries in the order their keys first appear in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_file_order(
    const toml::table& table);
std::string struct_expectation(std::string_view name);
std::string positional_expectation(const RecordShape& shape);
std::size_t field_index(const RecordShape& shape, std::string_view key);
}  // namespace detail

template <class ReadField>
Result<void, Error> read_record(const toml::node& value, const RecordShape& shape,
                                ReadField&& read_field) {
    const std::size_t n = shape.fields.size();
    if (const toml::array* array = value.as_array()) {
        const std::size_t present = array->size() < n ? array->size() : n;
        for (std::size_t i = 0; i < present; ++i) {
            const toml::node& element = *array->get(i);
            Result<void, Error> r = read_field(i, element);
            // Named by the field rather than the position: that is what the
            // reader of the message needs to find.
            if (!r) return unexpected(Error(r.error()).within(shape.fields[i].key, element));
        }
        for (std::size_t i = present; i < n; ++i) {
            if (shape.fields[i].required) {
                return unexpected(invalid_length(i, detail::positional_expectation(shape)));
            }
        }
        return {};
    }

    std::vector<bool> seen(n, false);
    if (const toml::table* table = value.as_table()) {
        for (const auto& [key, node] : detail::entries_in_file_order(*table)) {
            const std::size_t i = detail::field_index(shape, key->str());
            if (i == n) continue;  // unknown keys are skipped, value unread
            Result<void, Error> r = read_field(i, *node);
            if (!r) return unexpected(Error(r.error()).within(key->str(), *node, key->source().begin));
            seen[i] = true;
        }
    } else if (!value.is_date_time() && !value.is_date() && !value.is_time()) {
        return unexpected(invalid_type(value, detail::struct_expectation(shape.name)));
    }
    // A date-time falls through here as a table holding none of the keys.
    for (std::size_t i = 0; i < n; ++i) {
        if (shape.fields[i].required && !seen[i]) return unexpected(missing_field(shape.fields[i].key));
    }
    return {};
}

}  // namespace qorv::toml_reader
