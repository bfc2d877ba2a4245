#pragma once
// Strict JSON reading of typed records straight from the text.
//
// Documents that clients send inside control commands (subscriptions,
// schedules) are read by walking the text once, without a generic value tree,
// so that every refusal can say what was wrong and where: duplicate members,
// missing members, values of the wrong type or range, unknown enumeration
// names, trailing text and malformed JSON. Every error text ends with
// " at line L column C" (line from 1, column = bytes consumed on that line).
//
// Typical use, a record with two members read from a whole text:
//
//     Result<Session> read_session(json::Reader& r) {
//         Session s;
//         json::Member members[] = {
//             {"start_us", json::Absent::Fails,
//              [&](json::Reader& m) { return m.read_u64_into(s.start_us); }},
//             {"clear_on_end", json::Absent::Fails,
//              [&](json::Reader& m) { return m.read_bool_into(s.clear_on_end); }},
//         };
//         if (auto ok = r.read_record("struct Session", members); !ok)
//             return unexpected(ok.error());
//         return s;
//     }
//     auto session = json::read_document<Session>(text, read_session);
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qorv::json {

// The reader's verdict: success or the full error text with its position.
using Status = Result<void>;

// Reads one value at the reader's position; used for record members,
// array elements and the data of enumeration kinds.
using ValueReader = std::function<Status(class Reader&)>;

// What a record member's absence means.
enum class Absent {
    Fails,         // "missing field `x`"; an array that ends before it is too short
    TakesDefault,  // the member keeps the value the caller set beforehand, in both forms
    TakesNone,     // may be left out of an object, but an array must hold its position
};

struct Member {
    std::string_view name;
    Absent absent = Absent::Fails;
    ValueReader read;
};

// One kind of an externally tagged enumeration. A kind without data (no
// `read_data`) is written as its name or as {"name": null}; a kind with data
// as {"name": data}, and its bare name is refused as a `data_kind`.
struct Variant {
    std::string_view name;
    ValueReader read_data = {};
    std::string_view data_kind = "struct variant";
};

// Nesting of arrays and objects deeper than this is refused ("recursion limit
// exceeded"), also inside values that are skipped, so that hostile input can
// neither exhaust the stack nor run for long.
inline constexpr std::size_t max_nesting = 128;

class Reader {
public:
    explicit Reader(std::string_view text) noexcept : text_(text) {}

    enum class Next { Null, Bool, Number, String, Array, Object, End, Other };

    // The kind of the next value after white space, without consuming it.
    Next peek() noexcept;

    // Scalars. Each consumes one value; a value of another JSON type gives
    // "invalid type: <what was found>, expected <what>" and a number out of
    // the type's range "invalid value: integer `N`, expected <what>".
    Result<std::uint64_t> read_u64();
    Result<std::uint32_t> read_u32();
    Result<std::uint8_t> read_u8();
    Result<bool> read_bool();
    Result<std::string> read_string();
    // JSON null, else "invalid type: ..., expected unit".
    Status read_unit();

    // Conveniences for member readers: read into a target and report.
    Status read_u64_into(std::uint64_t& target);
    Status read_u32_into(std::uint32_t& target);
    Status read_bool_into(bool& target);
    Status read_string_into(std::string& target);

    // Consumes one value of any kind (still checked for well-formedness and
    // nesting depth).
    Status skip_value();

    // An array read element by element; anything else gives
    // "invalid type: ..., expected <expected>".
    Status read_array(const ValueReader& element, std::string_view expected = "a sequence");

    // A record: an object whose members come in any order (keys that name no
    // member are skipped with their value, a member given twice gives
    // "duplicate field `x`", a missing one "missing field `x`"), or an array
    // of the member values in the order of `members` ("invalid length N,
    // expected <description> with M elements" when too short, "trailing
    // characters" when too long). Anything else gives
    // "invalid type: ..., expected <description>". `description` is the
    // record's short description such as "struct TradingSession".
    Status read_record(std::string_view description, std::span<const Member> members);

    // An externally tagged enumeration: a bare name, or an object with exactly
    // one member whose key is the name. An unknown name gives
    // "unknown variant `x`, expected one of `a`, `b`, `c`". On success, the
    // index of the chosen kind in `variants`.
    Result<std::size_t> read_enum(std::span<const Variant> variants);

    // After the document's one value: only white space may follow, else
    // "trailing characters".
    Status finish();

    // An error text with the current position appended, for checks of the
    // caller's own.
    std::string error_here(std::string_view message) const;

    // An error of the caller's own about a whole value that was just read
    // ("data did not match any variant of ..."): like the reader's own
    // missing-member and invalid-length errors, it is placed when it leaves
    // the enclosing record or array, just past that container's end.
    static std::string error_of_container(std::string_view message);

    // The final text of an error that reached the top: an error still
    // waiting for its place gets the current one.
    std::string final_error(std::string error) const;

    // Byte offset into the text, to try one reading and fall back to another.
    std::size_t offset() const noexcept { return pos_; }
    void rewind(std::size_t offset) noexcept { pos_ = offset; }

private:
    friend struct ReaderAccess;

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

// Reads `text` as exactly one value with `read` (white space may surround it).
template <class T, class F>
Result<T> read_document(std::string_view text, F&& read) {
    Reader reader(text);
    Result<T> value = read(reader);
    if (!value) {
        return unexpected(reader.final_error(std::move(value.error())));
    }
    if (auto end = reader.finish(); !end) {
        return unexpected(end.error());
    }
    return value;
}

}  // namespace qorv::json
