/*
 * Turns MessagePack bytes into orders and batch-end marks along two roads that treat bad input
 * differently. The order socket tries a fast reader first and, if that gives up, reads the message
 * again from its first byte with the complete reader; for a map both fill the same kind of slot
 * table, and one function then applies defaults and narrowing. The stdio road gets map entries or
 * array elements already split off and reads them against a table of names and types, refusing
 * missing, repeated or mistyped fields. Its values travel by position, so the field tables and the
 * functions that unpack them must keep the same order. Failures stay DecodeError values inside and
 * become text at the public functions.
 */
#include "messages/order_message.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/msgpack_reader.hpp"

namespace qorv::engine {

std::string_view side_name(Side side) {
    return side == Side::Sell ? "Sell" : "Buy";
}

std::string_view market_limit_name(MarketLimit market_limit) {
    return market_limit == MarketLimit::Market ? "Market" : "Limit";
}

namespace {

// Lets a failure of one value type be returned from a function with another, since only the error
// is carried over. The error is moved out, so the failed result must not be read afterwards.
template <class T>
Unexpected<DecodeError> fail(Result<T, DecodeError>& failed) {
    return unexpected(std::move(failed.error()));
}

// ---- order socket: lenient reading ----

// The keys the lenient reading looks at.
enum OrderKey : std::uint8_t {
    key_order_type_code,
    key_order_type,
    key_order_id,
    key_trader_id,
    key_stock_id,
    key_side,
    key_market_limit,
    key_price,
    key_quantity,
    key_timestamp,
    order_key_count,
    // Shares its number with the count, so it is one past the last slot and must be filtered out
    // before a slot is written.
    key_unknown = order_key_count,
};

// Choosing by length first leaves at most three texts to compare. The match is exact and
// case-sensitive, and a new key has to go under its own length: "quantity" has 8 characters and is
// found only in case 8.
OrderKey match_order_key(std::string_view key) {
    switch (key.size()) {
    case 4: return key == "side" ? key_side : key_unknown;
    case 5: return key == "price" ? key_price : key_unknown;
    case 8:
        if (key == "order_id") return key_order_id;
        if (key == "stock_id") return key_stock_id;
        if (key == "quantity") return key_quantity;
        return key_unknown;
    case 9:
        if (key == "trader_id") return key_trader_id;
        if (key == "timestamp") return key_timestamp;
        return key_unknown;
    case 10: return key == "order_type" ? key_order_type : key_unknown;
    case 12: return key == "market_limit" ? key_market_limit : key_unknown;
    case 15: return key == "order_type_code" ? key_order_type_code : key_unknown;
    default: return key_unknown;
    }
}

// The last value met under one known key, as far as the reading can use it:
// its kind, the number's bits (an unsigned, signed or float value as the kind
// says) or the text.
struct OrderSlot {
    ValueKind kind;
    std::uint64_t bits;
    // Points into the message bytes rather than owning a copy, so a slot must not outlive the
    // buffer it was read from.
    std::string_view text;

    std::int64_t sint() const { return static_cast<std::int64_t>(bits); }
    double real() const { return std::bit_cast<double>(bits); }
};

// A non-negative integer of any encoding; anything else gives the default.
std::uint64_t non_negative(const OrderSlot& slot) {
    if (slot.kind == ValueKind::UInt) return slot.bits;
    // A signed encoding can hold a positive number: the bytes 0xd0 0x05 come from the fast reader
    // as Int with bits 5 and count as 5, while 0xff, which is -1, falls through to 0.
    if (slot.kind == ValueKind::Int && slot.sint() >= 0) return slot.bits;
    return 0;
}

// Integers are accepted as prices too, and beyond 2^53 they may be rounded by the conversion. The
// sign is kept, so -5 gives -5.0; text, nil, booleans and a missing key give 0.0.
double price_of(const OrderSlot& slot) {
    switch (slot.kind) {
    case ValueKind::UInt: return static_cast<double>(slot.bits);
    case ValueKind::Int: return static_cast<double>(slot.sint());
    // A non-finite float reads as nil, so its price is the default.
    case ValueKind::Float: return std::isfinite(slot.real()) ? slot.real() : 0.0;
    default: return 0.0;
    }
}

// Only these three spellings mean Sell. Any other text, such as "SELL", any other kind of value
// and a missing key all give Buy.
Side side_of(const OrderSlot& slot) {
    if (slot.kind == ValueKind::Str && (slot.text == "s" || slot.text == "Sell" || slot.text == "sell")) {
        return Side::Sell;
    }
    return Side::Buy;
}

// Works like side_of: three exact spellings give Market, and everything else, a missing key
// included, gives Limit.
MarketLimit market_limit_of(const OrderSlot& slot) {
    if (slot.kind == ValueKind::Str && (slot.text == "m" || slot.text == "Market" || slot.text == "market")) {
        return MarketLimit::Market;
    }
    return MarketLimit::Limit;
}

// The slots of the known keys. Only the set ones are ever read, so the
// array itself is left uninitialised: the hot path clears one mask instead
// of ten slots.
class OrderSlots {
public:
    void set(OrderKey key, const OrderSlot& value) {
        slots_[key] = value;  // a repeated key: the last value counts
        // One bit per key: key_timestamp is 9 and sets 1 << 9 = 512. Sixteen bits leave room for
        // six more keys; beyond that the mask needs a wider type.
        present_ |= static_cast<std::uint16_t>(1u << key);
    }
    bool has(OrderKey key) const { return (present_ >> key) & 1u; }
    // The presence test keeps uninitialised memory from being read. A missing key yields a nil
    // slot, which each converter turns into its default, so callers need no test of their own.
    const OrderSlot& operator[](OrderKey key) const { return has(key) ? slots_[key] : absent; }

private:
    static constexpr OrderSlot absent{ValueKind::Nil, 0, {}};
    std::array<OrderSlot, order_key_count> slots_;
    std::uint16_t present_ = 0;
};

OrderInput order_from_slots(const OrderSlots& slots) {
    // "order_type" counts only when "order_type_code" is absent, even when
    // the latter's value is unusable.
    const OrderSlot& code_slot = slots.has(key_order_type_code) ? slots[key_order_type_code]
                                                                 : slots[key_order_type];
    // The cast keeps the low eight bits, so 300 is taken as 44, and the batch-end test below sees
    // the narrowed code. The narrower order fields are cut down in the same way.
    const auto code = static_cast<std::uint8_t>(non_negative(code_slot));
    // Decided before any order field is looked at: a batch end uses the timestamp alone and
    // ignores whatever else the map holds.
    if (code == order_type_batch_end) return BatchEnd{non_negative(slots[key_timestamp])};

    SubmitOrder order;
    order.order_id = non_negative(slots[key_order_id]);
    order.trader_id = static_cast<std::uint32_t>(non_negative(slots[key_trader_id]));
    order.stock_id = static_cast<std::uint16_t>(non_negative(slots[key_stock_id]));
    order.side = side_of(slots[key_side]);
    order.market_limit = market_limit_of(slots[key_market_limit]);
    order.order_type_code = code;
    order.price = price_of(slots[key_price]);
    order.quantity = static_cast<std::uint32_t>(non_negative(slots[key_quantity]));
    order.timestamp = non_negative(slots[key_timestamp]);
    return order;
}

// The order socket's messages may nest as deep as a generic value allows.
constexpr std::uint32_t order_depth_budget = 1024;

// The complete reading: every MessagePack form, every refusal with its text.
Result<OrderInput, DecodeError> read_order_input(std::span<const std::uint8_t> bytes) {
    MsgpackReader reader(bytes, order_depth_budget);
    auto top = reader.read_head();
    if (!top) return fail(top);
    if (top->kind != ValueKind::Map) {
        // Not a map: still a valid message, every field takes its default.
        if (auto skipped = reader.skip_after_head(*top, SkipRules::Json); !skipped) {
            return unexpected(skipped.error());
        }
        return OrderInput{SubmitOrder{}};
    }
    // Paired with leave() after the loop. The error returns in between skip leave(), which does no
    // harm because the reader is local and goes away with them.
    if (auto entered = reader.enter(); !entered) return unexpected(entered.error());

    OrderSlots slots;
    for (std::uint32_t i = 0; i < top->length; ++i) {
        auto key = reader.read_head();
        if (!key) return fail(key);
        // Leniency covers values only: a key that is not a string refuses the whole message,
        // whatever the other entries hold.
        if (key->kind != ValueKind::Str) return unexpected(DecodeError::invalid_type(key->met(), "a string"));
        auto key_body = reader.read_body(key->length);
        if (!key_body) return fail(key_body);
        // Checked before matching, so invalid UTF-8 is refused in unknown keys as well.
        if (auto bad = validate_utf8(*key_body)) return unexpected(DecodeError::invalid_utf8(*bad));
        const OrderKey which = match_order_key(as_text(*key_body));

        auto value = reader.read_head();
        if (!value) return fail(value);
        // Text under a known key is held back from the skip because its body is still needed and
        // is read in the switch below. A number is already in the head, so it can be used after
        // the skip.
        if (which == key_unknown || value->kind != ValueKind::Str) {
            // Containers, bin and extension values are only checked, never used.
            if (auto skipped = reader.skip_after_head(*value, SkipRules::Json); !skipped) {
                return unexpected(skipped.error());
            }
            if (which == key_unknown) continue;
        }
        OrderSlot slot{value->kind, 0, {}};
        switch (value->kind) {
        case ValueKind::UInt: slot.bits = value->uint; break;
        case ValueKind::Int: slot.bits = static_cast<std::uint64_t>(value->sint); break;
        case ValueKind::Float: slot.bits = std::bit_cast<std::uint64_t>(value->real); break;
        case ValueKind::Str: {
            auto text = reader.read_body(value->length);
            if (!text) return fail(text);
            if (auto bad = validate_utf8(*text)) return unexpected(DecodeError::invalid_utf8(*bad));
            slot.text = as_text(*text);
            break;
        }
        default: break;
        }
        // Also set for nil, booleans and containers, with zero bits. Such a value therefore
        // replaces an earlier one, so price 5 followed by price nil gives 0.0, and it makes has()
        // true, which is how an unusable "order_type_code" still hides "order_type".
        slots.set(which, slot);
    }
    reader.leave();
    return order_from_slots(slots);
}

// MessagePack stores numbers with the high byte first; shifting byte by byte gives the same result
// on any host and needs no alignment. For 0x01 0x2c, v goes from 0 to 1 to 300. The caller must
// have checked that sizeof(T) bytes remain.
template <class T>
T load_be(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
    return v;
}

// Gathers all bytes with OR and tests the top bits once at the end, eight bytes at a time with
// memcpy because p may be unaligned. ASCII is always valid UTF-8, so a true result spares the fast
// reader the separate UTF-8 check. Zero length gives true.
bool is_ascii(const std::uint8_t* p, std::size_t n) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        any |= word;
    }
    for (; i < n; ++i) any |= p[i];
    return (any & 0x8080808080808080ULL) == 0;
}

// The common case of the hot path, without Result values or error texts: a
// fixmap or map 16 of fixstr ASCII keys and scalar or short ASCII text values,
// as the reference sender writes it. Anything else (and every malformed
// message) returns false, and the complete reading takes over from the start,
// so this only ever agrees with it.
bool read_order_fast(std::span<const std::uint8_t> bytes, OrderSlots& slots) {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    if (p == end) return false;
    std::uint32_t entries = 0;
    const std::uint8_t top = *p++;
    // The low four bits hold the entry count: 0x89 is a map of 9 entries.
    if ((top & 0xf0) == 0x80) {
        entries = top & 0x0f;
    } else if (top == 0xde && end - p >= 2) {
        entries = load_be<std::uint16_t>(p);
        p += 2;
    } else {
        return false;
    }
    for (std::uint32_t i = 0; i < entries; ++i) {
        // The top three bits mark a short string and the low five give its length: 0xa5 announces
        // 5 characters, as for "price". Keys in a longer string encoding go to the complete
        // reader.
        if (p == end || (*p & 0xe0) != 0xa0) return false;
        const std::size_t key_length = *p++ & 0x1f;
        // The length test must come first, since is_ascii reads that many bytes. Comparing with
        // the bytes left avoids forming a pointer past the end of the buffer.
        if (static_cast<std::size_t>(end - p) < key_length || !is_ascii(p, key_length)) return false;
        const OrderKey which = match_order_key({reinterpret_cast<const char*>(p), key_length});
        p += key_length;

        if (p == end) return false;
        const std::uint8_t m = *p++;
        OrderSlot value{ValueKind::Nil, 0, {}};
        std::size_t need = 0;
        if (m <= 0x7f) {
            value.kind = ValueKind::UInt;
            value.bits = m;
        } else if (m >= 0xe0) {
            value.kind = ValueKind::Int;
            // Sign-extended to 64 bits so that sint() gives the number back: 0xff becomes -1, with
            // all 64 bits set.
            value.bits = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int8_t>(m)});
        } else if ((m & 0xe0) == 0xa0) {
            // The length stays in need, so the common advance after the branches steps over the
            // text.
            need = m & 0x1f;
            if (static_cast<std::size_t>(end - p) < need || !is_ascii(p, need)) return false;
            value.kind = ValueKind::Str;
            value.text = {reinterpret_cast<const char*>(p), need};
        } else {
            // The work is split in two: this switch settles the kind and payload size, then a
            // single bounds check covers every load in the second switch. A new marker needs a
            // case in both. Containers, binary, extensions and longer strings leave through the
            // default.
            switch (m) {
            case 0xc0: value.kind = ValueKind::Nil; break;
            case 0xc2:
            case 0xc3: value.kind = ValueKind::Bool; break;
            case 0xcc: value.kind = ValueKind::UInt; need = 1; break;
            case 0xcd: value.kind = ValueKind::UInt; need = 2; break;
            case 0xce: value.kind = ValueKind::UInt; need = 4; break;
            case 0xcf: value.kind = ValueKind::UInt; need = 8; break;
            case 0xd0: value.kind = ValueKind::Int; need = 1; break;
            case 0xd1: value.kind = ValueKind::Int; need = 2; break;
            case 0xd2: value.kind = ValueKind::Int; need = 4; break;
            case 0xd3: value.kind = ValueKind::Int; need = 8; break;
            case 0xca: value.kind = ValueKind::Float; need = 4; break;
            case 0xcb: value.kind = ValueKind::Float; need = 8; break;
            default: return false;
            }
            if (static_cast<std::size_t>(end - p) < need) return false;
            // Signed payloads pass through their own width first, so the sign survives: 0xff 0xfe
            // after 0xd1 is 0xfffe as 16 bits, -2 as signed, and is stored as the 64-bit pattern
            // of -2.
            auto widen = [](auto v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); };
            switch (m) {
            case 0xcc: value.bits = p[0]; break;
            case 0xcd: value.bits = load_be<std::uint16_t>(p); break;
            case 0xce: value.bits = load_be<std::uint32_t>(p); break;
            case 0xcf: value.bits = load_be<std::uint64_t>(p); break;
            case 0xd0: value.bits = widen(static_cast<std::int8_t>(p[0])); break;
            case 0xd1: value.bits = widen(static_cast<std::int16_t>(load_be<std::uint16_t>(p))); break;
            case 0xd2: value.bits = widen(static_cast<std::int32_t>(load_be<std::uint32_t>(p))); break;
            case 0xd3: value.bits = load_be<std::uint64_t>(p); break;
            case 0xca:
                // real() reads the bits as a double, so a 32-bit float has to be converted by
                // value first: 0x3fc00000 becomes the double 1.5, not the same bits in a wider
                // field.
                value.bits = std::bit_cast<std::uint64_t>(
                    static_cast<double>(std::bit_cast<float>(load_be<std::uint32_t>(p))));
                break;
            case 0xcb: value.bits = load_be<std::uint64_t>(p); break;
            default: break;
            }
        }
        p += need;
        if (which != key_unknown) slots.set(which, value);
    }
    return true;
}

// ---- stdio road: strict reading ----

enum class StrictField : std::uint8_t { U8, U16, U32, U64, F64, Side, MarketLimit };

struct StrictFieldSpec {
    std::string_view name;
    StrictField type;
};

// Position carries meaning in three places: the element order of the array form, the number that
// may stand for a name in the map form (6 is price), and the indices used in order_from.
// Reordering rows changes the wire format.
constexpr std::array<StrictFieldSpec, 9> order_fields = {{
    {"order_id", StrictField::U64},
    {"trader_id", StrictField::U32},
    {"stock_id", StrictField::U16},
    {"side", StrictField::Side},
    {"market_limit", StrictField::MarketLimit},
    {"order_type_code", StrictField::U8},
    {"price", StrictField::F64},
    {"quantity", StrictField::U32},
    {"timestamp", StrictField::U64},
}};

// Positions matter here too: batch_end_from takes index 0 as trader_id and index 1 as timestamp.
constexpr std::array<StrictFieldSpec, 2> batch_end_fields = {{
    {"trader_id", StrictField::U32},
    {"timestamp", StrictField::U64},
}};

// One decoded field value; enumerations travel as their index.
struct StrictValue {
    // Holds every field type except F64, which uses real; the member not used stays zero.
    std::uint64_t uint = 0;
    double real = 0.0;
};

// The index in these two tables is the variant number accepted on the wire, and order_from takes 1
// as Sell or Market, so the entries must keep their order.
constexpr std::array<std::string_view, 2> side_names = {"Buy", "Sell"};
constexpr std::array<std::string_view, 2> market_limit_names = {"Limit", "Market"};

// The values were buffered (and so checked) by the transport before they get
// here; a fresh budget only guards against a caller that skipped that step.
constexpr std::uint32_t strict_depth_budget = 1024;

bool is_identifier_uint(const ValueHead& head) {
    // The stdio road reads only these encodings as a field or variant number.
    return head.kind == ValueKind::UInt && head.marker != 0xcd && head.marker != 0xce;
}

// `Side` or `MarketLimit` by its variant name: a text, or a one-entry map
// whose key names the variant and whose value is nil or an empty map.
Result<std::uint64_t, DecodeError> read_unit_enum(MsgpackReader& reader, std::span<const std::string_view> names) {
    // Matches the exact variant name only, so "s" and "sell", which the order socket accepts, are
    // refused here. The lossy conversion is needed because a name taken from a map key has not
    // been checked as UTF-8.
    auto by_name = [&](std::span<const std::uint8_t> name) -> Result<std::uint64_t, DecodeError> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (as_text(name) == names[i]) return i;
        }
        return unexpected(DecodeError::unknown_variant(utf8_lossy(name), names));
    };
    auto head = reader.read_head();
    if (!head) return fail(head);
    if (head->kind == ValueKind::Str) {
        auto body = reader.read_body(head->length);
        if (!body) return fail(body);
        if (validate_utf8(*body)) {
            return unexpected(DecodeError::invalid_type(MetValue::byte_array(), "string or map"));
        }
        return by_name(*body);
    }
    if (head->kind != ValueKind::Map) {
        // Describing the value can itself fail; that error is then returned in place of the type
        // mismatch.
        auto met = describe_value(reader, *head, DecodeMode::Stdio);
        if (!met) return fail(met);
        return unexpected(DecodeError::invalid_type(*met, "string or map"));
    }
    if (head->length != 1) return unexpected(DecodeError::invalid_value(MetValue::map(), "map with a single key"));
    if (auto entered = reader.enter(); !entered) return unexpected(entered.error());
    auto key = reader.read_head();
    if (!key) return fail(key);
    std::uint64_t index = 0;
    // As a map key the name may also be binary, whereas a bare name must be a string.
    if (key->kind == ValueKind::Str || key->kind == ValueKind::Bin) {
        auto body = reader.read_body(key->length);
        if (!body) return fail(body);
        auto found = by_name(*body);
        if (!found) return found;
        index = *found;
    } else if (is_identifier_uint(*key)) {
        if (key->uint >= names.size()) {
            // The bound of 2 is written into the text and fits both name tables; a table of
            // another size would need different wording.
            return unexpected(DecodeError::invalid_value(key->met(), "variant index 0 <= i < 2"));
        }
        index = key->uint;
    } else {
        return unexpected(DecodeError::invalid_type(key->met(), "variant identifier"));
    }
    auto value = reader.read_head();
    if (!value) return fail(value);
    // For a side, a map from "Sell" to nil or to an empty map gives index 1, while a map from
    // "Sell" to 0 is refused.
    if (value->kind != ValueKind::Nil && !(value->kind == ValueKind::Map && value->length == 0)) {
        auto met = describe_value(reader, *value, DecodeMode::Stdio);
        if (!met) return fail(met);
        return unexpected(DecodeError::invalid_type(*met, "unit"));
    }
    reader.leave();
    return index;
}

Result<StrictValue, DecodeError> read_strict_field(MsgpackReader& reader, StrictField type) {
    constexpr auto mode = DecodeMode::Stdio;
    StrictValue out;
    // Integers and enumerations share this result, so one error check after the switch serves them
    // all; only F64 returns from inside. The limits passed below match the widths order_from and
    // batch_end_from later cast to.
    Result<std::uint64_t, DecodeError> uint = std::uint64_t{0};
    switch (type) {
    case StrictField::U8: uint = read_uint_value(reader, mode, 0xff, "u8"); break;
    case StrictField::U16: uint = read_uint_value(reader, mode, 0xffff, "u16"); break;
    case StrictField::U32: uint = read_uint_value(reader, mode, 0xffffffff, "u32"); break;
    case StrictField::U64:
        uint = read_uint_value(reader, mode, std::numeric_limits<std::uint64_t>::max(), "u64");
        break;
    case StrictField::Side: uint = read_unit_enum(reader, side_names); break;
    case StrictField::MarketLimit: uint = read_unit_enum(reader, market_limit_names); break;
    case StrictField::F64: {
        auto real = read_f64_value(reader, mode);
        if (!real) return fail(real);
        out.real = *real;
        return out;
    }
    }
    if (!uint) return fail(uint);
    out.uint = *uint;
    return out;
}

template <std::size_t N>
using StrictValues = std::array<StrictValue, N>;

// Accepts the entries in any order. Every entry is read before absences are looked for, so a bad
// value or a duplicate is reported ahead of a missing field.
template <std::size_t N>
Result<StrictValues<N>, DecodeError> read_strict_map(std::span<const MsgpackPair> entries,
                                                     const std::array<StrictFieldSpec, N>& fields) {
    StrictValues<N> values{};
    std::array<bool, N> given{};
    for (const MsgpackPair& entry : entries) {
        // Each key and each value arrives as its own byte range, so each gets its own reader.
        MsgpackReader key_reader(entry.key, strict_depth_budget);
        auto key = key_reader.read_head();
        if (!key) return fail(key);
        std::optional<std::size_t> field;
        if (key->kind == ValueKind::Str || key->kind == ValueKind::Bin) {
            auto body = key_reader.read_body(key->length);
            if (!body) return fail(body);
            for (std::size_t f = 0; f < N; ++f) {
                if (as_text(*body) == fields[f].name) field = f;
            }
        } else if (is_identifier_uint(*key)) {
            // A number past the table is ignored just like an unknown name; with nine fields, 9
            // names nothing.
            if (key->uint < N) field = static_cast<std::size_t>(key->uint);
        } else {
            return unexpected(DecodeError::invalid_type(key->met(), "field identifier"));
        }
        if (!field) continue;  // names no field: its value is not looked at
        // Tested before the value is read, so a repeated field is reported as a duplicate even if
        // its second value is malformed.
        if (given[*field]) return unexpected(DecodeError::duplicate_field(fields[*field].name));
        given[*field] = true;
        MsgpackReader value_reader(entry.value, strict_depth_budget);
        auto value = read_strict_field(value_reader, fields[*field].type);
        if (!value) return fail(value);
        values[*field] = *value;
    }
    // Reports the first absent field in table order, whatever order the entries came in.
    for (std::size_t f = 0; f < N; ++f) {
        if (!given[f]) return unexpected(DecodeError::missing_field(fields[f].name));
    }
    return values;
}

template <std::size_t N>
Result<StrictValues<N>, DecodeError> read_strict_array(std::span<const std::uint8_t> elements, std::uint32_t count,
                                                       const std::array<StrictFieldSpec, N>& fields,
                                                       std::string_view short_expectation) {
    StrictValues<N> values{};
    MsgpackReader reader(elements, strict_depth_budget);
    for (std::size_t f = 0; f < N; ++f) {
        // Elements are read up to the shortage: with a count of 7 for nine fields, the first seven
        // are checked, then length 7 is reported. A bad element among them is reported instead.
        if (f >= count) return unexpected(DecodeError::invalid_length(f, short_expectation));
        auto value = read_strict_field(reader, fields[f].type);
        if (!value) return fail(value);
        values[f] = *value;
    }
    // Surplus elements are refused only after the first N have been read, and the surplus itself
    // is never decoded.
    if (count > N) return unexpected(DecodeError::invalid_length(count, fmt::format("{} elements in sequence", N)));
    return values;
}

// The indices follow order_fields. Values 3 and 4 are variant numbers from the name tables.
SubmitOrder order_from(const StrictValues<9>& v) {
    SubmitOrder order;
    order.order_id = v[0].uint;
    order.trader_id = static_cast<std::uint32_t>(v[1].uint);
    order.stock_id = static_cast<std::uint16_t>(v[2].uint);
    order.side = v[3].uint == 1 ? Side::Sell : Side::Buy;
    order.market_limit = v[4].uint == 1 ? MarketLimit::Market : MarketLimit::Limit;
    order.order_type_code = static_cast<std::uint8_t>(v[5].uint);
    order.price = v[6].real;
    order.quantity = static_cast<std::uint32_t>(v[7].uint);
    order.timestamp = v[8].uint;
    return order;
}

StdioBatchEnd batch_end_from(const StrictValues<2>& v) {
    return {static_cast<std::uint32_t>(v[0].uint), v[1].uint};
}

// The shared last step of the stdio decoders: an error becomes its text, and build runs only on a
// full set of values.
template <class T, class V, class Build>
Result<T> finish(Result<V, DecodeError>&& values, Build build) {
    if (!values) return unexpected(values.error().text());
    return build(*values);
}

}  // namespace

Result<OrderInput> decode_order_input(std::span<const std::uint8_t> bytes) {
    OrderSlots slots;
    // A fast attempt that fails may have filled some slots already. They are dropped, and the
    // complete reading starts from the first byte with a table of its own.
    if (read_order_fast(bytes, slots)) return order_from_slots(slots);
    return decode_order_input_complete(bytes);
}

// Can also be called directly, which leaves out the fast attempt.
Result<OrderInput> decode_order_input_complete(std::span<const std::uint8_t> bytes) {
    auto decoded = read_order_input(bytes);
    if (!decoded) return unexpected(decoded.error().text());
    return *decoded;
}

Result<SubmitOrder> decode_stdio_order_map(std::span<const MsgpackPair> entries) {
    return finish<SubmitOrder>(read_strict_map(entries, order_fields), order_from);
}

// The elements must begin right after the array header, which the caller has read to obtain count.
Result<SubmitOrder> decode_stdio_order_array(std::span<const std::uint8_t> elements, std::uint32_t count) {
    return finish<SubmitOrder>(
        read_strict_array(elements, count, order_fields, "struct SubmitOrder with 9 elements"), order_from);
}

Result<StdioBatchEnd> decode_stdio_batch_end_map(std::span<const MsgpackPair> entries) {
    return finish<StdioBatchEnd>(read_strict_map(entries, batch_end_fields), batch_end_from);
}

Result<StdioBatchEnd> decode_stdio_batch_end_array(std::span<const std::uint8_t> elements, std::uint32_t count) {
    return finish<StdioBatchEnd>(
        read_strict_array(elements, count, batch_end_fields, "struct variant StdioInbound::BatchEnd with 2 elements"),
        batch_end_from);
}

}  // namespace qorv::engine
