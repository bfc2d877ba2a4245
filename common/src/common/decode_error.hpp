#pragma once
// The error of a refused MessagePack request and the way its text names the
// value that was met. The texts are what a peer or a log sees, so they are
// fixed byte for byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qorv {

// How a request is decoded. Socket: straight from the body, where values of
// some kinds are refused by their format ("wrong msgpack marker"). Stdio: the
// legacy road, which first buffers the request into generic values, so every
// wrong kind is an "invalid type" and only positive fixint, uint 8 and uint 64
// serve as identifiers.
enum class DecodeMode : std::uint8_t { Socket, Stdio };

enum class DecodeErrorKind : std::uint8_t {
    MarkerRead,      // the input ends where a format byte is due
    DataRead,        // the input ends inside a value
    WrongMarker,     // a format that the reader at that place does not take
    LengthMismatch,  // "array had incorrect length"
    InvalidUtf8,
    DepthLimit,
    Message,         // a text built from the message templates
};

enum class IoDetail : std::uint8_t {
    FillBuffer,     // a format byte, length, number or extension header cut short
    UnexpectedEof,  // a string, bin or extension body longer than what remains
};

// Where and how a byte string fails to be UTF-8. error_len 0 means that the
// input ends inside a sequence that began at valid_up_to.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::uint8_t error_len = 0;
};

// The value met, as an error text names it ("integer `-7`", "unit value").
class MetValue {
public:
    static MetValue boolean(bool b) { return MetValue(Kind::Bool, b ? 1 : 0); }
    static MetValue unsigned_int(std::uint64_t v) { return MetValue(Kind::Unsigned, v); }
    static MetValue signed_int(std::int64_t v);
    static MetValue floating(double v);
    // The text must be valid UTF-8; the view must outlive the MetValue.
    static MetValue string(std::string_view text);
    static MetValue byte_array() { return MetValue(Kind::Bytes, 0); }
    static MetValue unit() { return MetValue(Kind::Unit, 0); }
    static MetValue sequence() { return MetValue(Kind::Seq, 0); }
    static MetValue map() { return MetValue(Kind::Map, 0); }
    static MetValue newtype_struct() { return MetValue(Kind::NewtypeStruct, 0); }
    static MetValue unit_variant() { return MetValue(Kind::UnitVariant, 0); }

    std::string describe() const;

private:
    enum class Kind : std::uint8_t {
        Bool, Unsigned, Signed, Float, Str, Bytes, Unit, Seq, Map, NewtypeStruct, UnitVariant
    };
    MetValue(Kind kind, std::uint64_t bits) : kind_(kind), bits_(bits) {}

    Kind kind_;
    std::uint64_t bits_;  // bool, integer or the float's bit pattern
    std::string_view text_;
};

class DecodeError {
public:
    static DecodeError marker_read(IoDetail detail);
    static DecodeError data_read(IoDetail detail);
    static DecodeError wrong_marker(std::uint8_t marker);
    static DecodeError length_mismatch(std::uint32_t count);
    static DecodeError invalid_utf8(Utf8Error error);
    static DecodeError depth_limit();

    static DecodeError invalid_type(const MetValue& met, std::string_view expected);
    static DecodeError invalid_value(const MetValue& met, std::string_view expected);
    static DecodeError invalid_length(std::uint64_t count, std::string_view expected);
    static DecodeError missing_field(std::string_view field);
    static DecodeError duplicate_field(std::string_view field);
    // `names` are listed as format_variant_names writes them.
    static DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names);

    // Only so that Result<void, DecodeError> can hold one; every real error
    // comes from a named constructor.
    DecodeError() = default;

    DecodeErrorKind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    DecodeError(DecodeErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    DecodeErrorKind kind_ = DecodeErrorKind::Message;
    std::string text_;
};

// The name of the MessagePack format that begins with this byte: "FixPos(7)",
// "FixNeg(-3)", "FixStr(5)", "FixArray(0)", "FixMap(2)", "U8", "Reserved"...
std::string marker_name(std::uint8_t marker);

// The accepted names of an unknown-variant error: "`A`", "`A` or `B`",
// "one of `A`, `B`, `C`".
std::string format_variant_names(std::span<const std::string_view> names);

// "invalid utf-8 sequence of 1 bytes from index 0" or
// "incomplete utf-8 byte sequence from index 4".
std::string utf8_error_detail(Utf8Error error);

}  // namespace qorv
