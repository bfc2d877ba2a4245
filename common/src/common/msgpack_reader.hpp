#pragma once
// A forward cursor over the bytes of one MessagePack message. It hands out
// value heads and body views without copying, and never reserves anything
// from a declared length: a count or length is only believed as far as the
// bytes that are actually there, so a short message that announces 2^32-1
// elements fails at its end instead of allocating.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/decode_error.hpp"
#include "common/result.hpp"

namespace qorv {

enum class ValueKind : std::uint8_t {
    Nil,
    Bool,
    UInt,  // positive fixint, uint 8/16/32/64
    Int,   // negative fixint, int 8/16/32/64 (the encoding is signed, the value may be >= 0)
    Float,
    Str,
    Bin,
    Array,
    Map,
    Ext,
    Reserved,  // 0xc1
};

ValueKind value_kind(std::uint8_t marker);

// A value's format byte and the fixed-size data that follows it. For Str, Bin
// and Ext the body (length bytes) is still to be read; for Array and Map the
// elements are.
struct ValueHead {
    std::uint8_t marker = 0xc0;
    ValueKind kind = ValueKind::Nil;
    bool boolean = false;
    std::int8_t ext_type = 0;
    std::uint32_t length = 0;  // body bytes, array elements or map entries
    std::uint64_t uint = 0;    // UInt
    std::int64_t sint = 0;     // Int
    double real = 0.0;         // Float, a float 32 widened

    // The value as error texts name it; not for Str, whose text is in its body.
    MetValue met() const;
};

// One entry of a map, each side the bytes of one complete value.
struct MsgpackPair {
    std::span<const std::uint8_t> key;
    std::span<const std::uint8_t> value;
};

// What a skip accepts. Any: every well-formed value. Json: only what a JSON
// value can hold (text map keys, valid UTF-8 texts, no bin or extension).
enum class SkipRules : std::uint8_t { Any, Json };

class MsgpackReader {
public:
    // depth_budget: entering an array, map or extension costs a level and
    // fails with "depth limit exceeded" when only one is left.
    MsgpackReader(std::span<const std::uint8_t> bytes, std::uint32_t depth_budget)
        : bytes_(bytes), depth_left_(depth_budget) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::span<const std::uint8_t> bytes_from(std::size_t start) const {
        return bytes_.subspan(start, pos_ - start);
    }

    Result<std::uint8_t, DecodeError> read_marker();
    // Reads the fixed-size data after a marker; 0xc1 fails as a wrong marker.
    Result<ValueHead, DecodeError> read_head_after(std::uint8_t marker);
    Result<ValueHead, DecodeError> read_head();
    // The next `length` bytes: a Str, Bin or Ext body.
    Result<std::span<const std::uint8_t>, DecodeError> read_body(std::uint32_t length);

    Result<void, DecodeError> enter();
    void leave() { ++depth_left_; }

    Result<void, DecodeError> skip_value(SkipRules rules = SkipRules::Any);
    // Skips the rest of a value whose head has just been read.
    Result<void, DecodeError> skip_after_head(const ValueHead& head, SkipRules rules = SkipRules::Any);
    // Skips one value and returns the bytes it spans.
    Result<std::span<const std::uint8_t>, DecodeError> read_raw_value(SkipRules rules = SkipRules::Any);

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::uint32_t depth_left_;
};

// Names a value whose head has just been read, reading a Str body to quote
// it. A Str that is not UTF-8 fails in Socket mode and is a byte array in
// Stdio mode (which holds such a text as a byte string).
Result<MetValue, DecodeError> describe_value(MsgpackReader& reader, const ValueHead& head, DecodeMode mode);

// Reads of one typed value, with the texts a typed decoder gives for a wrong
// kind or a number out of range. In Socket mode a value whose format cannot
// hold the type at all is refused by its marker ("wrong msgpack marker");
// in Stdio mode every wrong kind is an "invalid type".

// Any integer from 0 to `max`; `expected` names the type ("u16").
Result<std::uint64_t, DecodeError> read_uint_value(MsgpackReader& reader, DecodeMode mode, std::uint64_t max,
                                                   std::string_view expected);
// nil gives nullopt, anything else reads as read_uint_value.
Result<std::optional<std::uint64_t>, DecodeError> read_optional_uint_value(MsgpackReader& reader, DecodeMode mode,
                                                                           std::uint64_t max,
                                                                           std::string_view expected);
// Any float (float 32 widened) or integer (to the nearest double).
Result<double, DecodeError> read_f64_value(MsgpackReader& reader, DecodeMode mode);
Result<bool, DecodeError> read_bool_value(MsgpackReader& reader, DecodeMode mode);
// A string, or a bin value whose bytes are UTF-8; a view into the message.
Result<std::string_view, DecodeError> read_text_value(MsgpackReader& reader, DecodeMode mode);

// nullopt when the bytes are valid UTF-8.
std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes);

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace qorv
