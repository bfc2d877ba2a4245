/*
 * Turns MessagePack bytes into orders along two roads and compares the outcome with fixed values
 * and error texts. The lenient road fills defaults for missing or unusable values and may yield a
 * batch end instead of an order; its two entry points run over the same tables, so they have to
 * agree. The strict stdio road takes either key and value pairs, which entries_of cuts out of a
 * test map, or bare array elements with a count, and refuses what does not fit. Fields holds one
 * valid order for that road, and tests replace single values in it before sending it through.
 */
#include "messages/order_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/msgpack_reader.hpp"
#include "msgpack_bytes.hpp"

namespace qorv::engine {
namespace {

using test::Mp;
using test::mp;

// The reference sender's message: nine keys in ascending byte order.
Mp reference_order(std::string_view side, std::string_view market_limit, std::uint64_t code, double price) {
    // The pair count is written ahead of the pairs and is not derived from them, so adding or
    // removing a key here means changing the 9 as well.
    return mp()
        .map(9)
        .str("market_limit").str(market_limit)
        .str("order_id").uint(123456)
        .str("order_type_code").uint(code)
        .str("price").f64(price)
        .str("quantity").uint(300)
        .str("side").str(side)
        .str("stock_id").uint(1)
        .str("timestamp").uint(1700000000000000ULL)
        .str("trader_id").uint(42);
}

// The defaults equal what the lenient road gives for an absent or unusable key, so order() is the
// expected result of an empty map and a table row names arguments only up to the field it checks.
SubmitOrder order(std::uint64_t order_id = 0, std::uint32_t trader_id = 0, std::uint16_t stock_id = 0,
                  Side side = Side::Buy, MarketLimit market_limit = MarketLimit::Limit, std::uint8_t code = 0,
                  double price = 0.0, std::uint32_t quantity = 0, std::uint64_t timestamp = 0) {
    // The values are matched by position, so this list has to follow the order in which
    // SubmitOrder takes them.
    return {order_id, trader_id, stock_id, side, market_limit, code, price, quantity, timestamp};
}

// {key: value} with one key.
Mp one(std::string_view key) { return mp().map(1).str(key); }

// One row of the lenient table. OrderInput holds either a SubmitOrder or a BatchEnd, so a row
// states which of the two the bytes must become, not just the field values.
struct LenientCase {
    // Printed with a failure, since the rows share one loop and would otherwise be hard to tell
    // apart.
    const char* what;
    Mp input;
    OrderInput expected;
};

// A value of the wrong type or spelling is no error here: the field takes its default and the rest
// of the message still counts. Even a message that is no map at all, such as a lone integer, gives
// the default order.
TEST(OrderInputDecode, lenient_reading_fills_defaults_and_reads_each_spelling) {
    // Integers are cut to the width of their field: code 356 becomes 356 - 256 = 100 and so a
    // batch end, 257 becomes 1, quantity 4294967297 becomes 1 and stock_id 65537 becomes 1. A
    // float or negative code becomes 0 instead of being converted, so 100.0 does not end a batch.
    // Infinity and NaN as a price give 0.0. The last of several equal keys decides even when its
    // value is unusable, and order_type is consulted only when order_type_code is absent.
    const std::vector<LenientCase> cases = {
        {"reference sender", reference_order("b", "l", 0, 101.25),
         order(123456, 42, 1, Side::Buy, MarketLimit::Limit, 0, 101.25, 300, 1700000000000000ULL)},
        {"reference sell market cancel", reference_order("s", "m", 1, 99.5),
         order(123456, 42, 1, Side::Sell, MarketLimit::Market, 1, 99.5, 300, 1700000000000000ULL)},
        {"batch end at 5000", mp().map(2).str("order_type_code").uint(100).str("timestamp").uint(5000), BatchEnd{5000}},
        {"batch end without timestamp", one("order_type_code").uint(100), BatchEnd{0}},
        {"code 356 is a batch end", mp().map(2).str("order_type_code").uint(356).str("timestamp").uint(7),
         BatchEnd{7}},
        {"batch end reads no other key", mp().map(2).str("order_type_code").uint(100).str("side").str("s"),
         BatchEnd{0}},
        {"code 257 cancels", one("order_type_code").uint(257), order(0, 0, 0, Side::Buy, MarketLimit::Limit, 1)},
        {"order_type when code absent", one("order_type").uint(1), order(0, 0, 0, Side::Buy, MarketLimit::Limit, 1)},
        {"code wins even unusable", mp().map(2).str("order_type_code").str("x").str("order_type").uint(1), order()},
        {"code as float is 0", one("order_type_code").f64(100.0), order()},
        {"code negative is 0", one("order_type_code").sint(-100), order()},
        {"side sell", one("side").str("sell"), order(0, 0, 0, Side::Sell)},
        {"side Sell", one("side").str("Sell"), order(0, 0, 0, Side::Sell)},
        {"side upper case", one("side").str("SELL"), order()},
        {"side S", one("side").str("S"), order()},
        {"side as integer", one("side").uint(1), order()},
        {"market m", one("market_limit").str("m"), order(0, 0, 0, Side::Buy, MarketLimit::Market)},
        {"market market", one("market_limit").str("market"), order(0, 0, 0, Side::Buy, MarketLimit::Market)},
        {"market M", one("market_limit").str("M"), order()},
        {"quantity float", one("quantity").f64(10.0), order()},
        {"quantity wraps", one("quantity").uint(4294967297ULL), order(0, 0, 0, Side::Buy, MarketLimit::Limit, 0, 0.0, 1)},
        {"stock_id wraps", one("stock_id").uint(65537), order(0, 0, 1)},
        {"trader_id wraps", one("trader_id").uint(4294967296ULL + 9), order(0, 9)},
        {"order_id from int 8", one("order_id").raw({0xd0, 0x05}), order(5)},
        {"price integer", one("price").uint(101), order(0, 0, 0, Side::Buy, MarketLimit::Limit, 0, 101.0)},
        {"price negative integer", one("price").sint(-3), order(0, 0, 0, Side::Buy, MarketLimit::Limit, 0, -3.0)},
        {"price float 32", one("price").raw({0xca, 0x3f, 0xc0, 0, 0}),
         order(0, 0, 0, Side::Buy, MarketLimit::Limit, 0, 1.5)},
        {"price nil", one("price").nil(), order()},
        {"price text", one("price").str("101"), order()},
        {"price inf", one("price").f64(std::numeric_limits<double>::infinity()), order()},
        {"price NaN", one("price").f64(std::nan("")), order()},
        {"repeated key: last counts", mp().map(2).str("order_id").uint(1).str("order_id").uint(2), order(2)},
        {"repeated key: last unusable", mp().map(2).str("order_id").uint(1).str("order_id").str("x"), order()},
        {"unknown keys skipped", mp().map(3).str("x").array(2).map(0).nil().str("order_id").uint(9).str("y").f64(1),
         order(9)},
        {"container value ignored", one("quantity").array(1).uint(5), order()},
        {"lone integer", mp().uint(7), order()},
        {"lone array", mp().array(2).uint(1).str("s"), order()},
        {"empty map", mp().map(0), order()},
        {"trailing bytes ignored", one("order_id").uint(3).raw({0xc1}), order(3)},
        {"str 8 key and text", mp().map(2).raw({0xd9, 0x04}).raw("side").raw({0xd9, 0x04}).raw("Sell").str("order_id").uint(8),
         order(8, 0, 0, Side::Sell)},
        {"map 16", mp().raw({0xde, 0x00, 0x01}).str("quantity").uint(12),
         order(0, 0, 0, Side::Buy, MarketLimit::Limit, 0, 0.0, 12)},
        {"non-ASCII text", mp().map(2).str("side").str("s\xc3\xa9").str("order_id").uint(2), order(2)},
        {"widths of every integer", mp().map(4).str("order_id").raw({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})
             .str("trader_id").raw({0xd2, 0x00, 0x00, 0x01, 0x00}).str("stock_id").raw({0xd1, 0x00, 0x07})
             .str("timestamp").raw({0xd3, 0, 0, 0, 0, 0, 0, 0, 9}),
         order(4294967296ULL, 256, 7, Side::Buy, MarketLimit::Limit, 0, 0.0, 0, 9)},
    };
    // Both readings must accept each row with the same result. That includes the row with a stray
    // 0xc1 after the map, a byte that is an error when it stands where a value is expected.
    for (const auto& c : cases) {
        auto decoded = decode_order_input(c.input.span());
        // A failed decode holds no value to compare, so the assertion ends the test before the
        // dereference below; a wrong value merely fails its own check and lets the later rows run.
        ASSERT_TRUE(decoded) << c.what << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.expected) << c.what;
        auto complete = decode_order_input_complete(c.input.span());
        ASSERT_TRUE(complete) << c.what << ": " << complete.error();
        EXPECT_EQ(*complete, c.expected) << c.what << " (complete reading)";
    }
}

// Defaults cover odd values, not broken bytes: here the message cannot be read to its end, or
// holds a key or value kind that is refused outright. The result is then an error, even if usable
// fields such as order_id came first.
TEST(OrderInputDecode, undecodable_messages_give_the_decoder_text) {
    // Values under unknown keys are still checked while being skipped, which is why a bad key
    // nested below "x" fails the message. The two inputs that claim 4294967295 entries hold just
    // one item and must end in the ordinary end-of-input error. In the text cases the index is the
    // offset of the first bad byte: 'a' followed by a lone 0xe2 fails at index 1.
    const std::vector<std::pair<Mp, std::string>> cases = {
        {mp(), "IO error while reading marker: failed to fill whole buffer"},
        {mp().raw({0xc1}), "wrong msgpack marker Reserved"},
        {mp().map(1).uint(1).uint(2), "invalid type: integer `1`, expected a string"},
        {mp().map(2).str("order_id").uint(1).bin("k").uint(2), "invalid type: byte array, expected a string"},
        {one("x").map(1).uint(1).nil(), "invalid type: integer `1`, expected a string"},
        {one("x").bin({1}), "invalid type: byte array, expected any valid JSON value"},
        {one("x").raw({0xd4, 0x01, 0x00}), "invalid type: newtype struct, expected any valid JSON value"},
        {one("side").raw({0xa1, 0xff}), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {mp().map(1).raw({0xa2, 'a', 0xe2}).uint(1), "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
        {mp().map(2).str("order_id").uint(1), "IO error while reading marker: failed to fill whole buffer"},
        {one("order_id").raw({0xcf, 0x00}), "IO error while reading data: failed to fill whole buffer"},
        {one("side").raw({0xa5, 's'}), "IO error while reading data: unexpected end of file"},
        {mp().raw({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa0}), "IO error while reading marker: failed to fill whole buffer"},
        {mp().raw({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}), "IO error while reading marker: failed to fill whole buffer"},
    };
    // The texts are compared whole, so a change of wording in either reading shows up here.
    for (const auto& [input, text] : cases) {
        auto decoded = decode_order_input(input.span());
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), text);
        auto complete = decode_order_input_complete(input.span());
        ASSERT_FALSE(complete) << text;
        EXPECT_EQ(complete.error(), text);
    }
}

// Skipping an unknown value also uses up depth, so deep nesting is refused even under a key that
// no field needs.
TEST(OrderInputDecode, nesting_counts_the_top_map_and_stops_at_the_budget) {
    // The order_id comes before the deep value, which lets the test tell a skipped value from a
    // message that was given up early.
    auto with_nest = [](std::size_t arrays) {
        return mp().map(2).str("order_id").uint(4).str("deep").nested_arrays(arrays);
    };
    // Nesting 1022 arrays below the map passes and 1023 fails, so the two calls hold the limit in
    // place from both sides. The temporary message lives until the end of the full expression,
    // which keeps its span valid during the call.
    auto within = decode_order_input(with_nest(1022).span());
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(*within, OrderInput{order(4)});
    auto beyond = decode_order_input(with_nest(1023).span());
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), "depth limit exceeded");
}

// ---- stdio road ----

// Splits a test map into the entries a stdio transport hands over.
std::vector<MsgpackPair> entries_of(const Mp& map) {
    MsgpackReader reader(map.span(), 1024);
    // Reading the head consumes just the map header and leaves the reader at the first key. The
    // argument has to be a complete map, because its length then drives the loop.
    auto head = reader.read_head();
    EXPECT_TRUE(head && head->kind == ValueKind::Map);
    std::vector<MsgpackPair> pairs;
    // A map's length counts pairs, not items, so each turn reads two values: a map of 9 takes 18
    // reads.
    for (std::uint32_t i = 0; i < head->length; ++i) {
        auto key = reader.read_raw_value();
        auto value = reader.read_raw_value();
        EXPECT_TRUE(key && value);
        pairs.push_back({*key, *value});
    }
    return pairs;
}

// Joins splitting and decoding, so a strict test can be written as one whole map.
Result<SubmitOrder> strict_map(const Mp& map) { return decode_stdio_order_map(entries_of(map)); }

// The nine fields of the array form after the tag, each replaceable.
struct Fields {
    // The positions are the indexes that set() takes: 0 order_id, 1 trader_id, 2 stock_id, 3 side,
    // 4 market_limit, 5 order_type_code, 6 price, 7 quantity, 8 timestamp. The values have to stay
    // equal to strict_reference.
    std::vector<Mp> values = {mp().uint(1),   mp().uint(7),   mp().uint(0),    mp().str("Buy"), mp().str("Limit"),
                              mp().uint(0),   mp().f64(10.5), mp().uint(100),  mp().uint(5)};
    // Returns the object itself so that a change can be chained onto a temporary; the table rows
    // copy the result before that temporary ends. The index must be from 0 to 8.
    Fields& set(std::size_t i, Mp v) {
        values[i] = std::move(v);
        return *this;
    }
    Mp as_map() const {
        // Paired with values by index, so both lists must keep the same order.
        static constexpr const char* declared[] = {"order_id", "trader_id", "stock_id", "side", "market_limit",
                                                   "order_type_code", "price", "quantity", "timestamp"};
        Mp out = mp().map(9);
        for (std::size_t i = 0; i < 9; ++i) out.str(declared[i]).append(values[i]);
        return out;
    }
    // Writes bare elements without an array header, because the array decoders receive the count
    // as a separate argument. A count of 3 gives the first three fields; a count of 10 gives the
    // nine fields and one 0 as padding.
    Mp as_elements(std::size_t count) const {
        Mp out;
        for (std::size_t i = 0; i < count && i < 9; ++i) out.append(values[i]);
        for (std::size_t i = 9; i < count; ++i) out.uint(0);
        return out;
    }
};

// The decoded form of an unchanged Fields; the two have to be edited together.
const SubmitOrder strict_reference = order(1, 7, 0, Side::Buy, MarketLimit::Limit, 0, 10.5, 100, 5);

// Both forms, and a map keyed by number, must lead to the same order, so a client's choice of form
// cannot change its meaning.
TEST(StdioOrderDecode, map_and_array_forms_give_the_same_order) {
    auto from_map = strict_map(Fields{}.as_map());
    ASSERT_TRUE(from_map) << from_map.error();
    EXPECT_EQ(*from_map, strict_reference);
    // Kept in a named variable because the span is taken from it in a later statement.
    const Mp elements = Fields{}.as_elements(9);
    auto from_array = decode_stdio_order_array(elements.span(), 9);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, strict_reference);

    // Ten pairs: the nine fields and one unknown key.
    Mp by_position = mp().map(10);
    const Fields f;
    // Writes the keys from 8 down to 0, so the first pair is 8 with the timestamp 5 and the last
    // is 0 with the order_id 1. The reversed order shows that the number selects the field, not
    // the pair's place in the map.
    for (std::uint64_t i = 0; i < 9; ++i) by_position.uint(8 - i).append(f.values[8 - i]);
    // An index past the last field is skipped together with its value, like an unknown name.
    by_position.uint(200).str("ignored");
    auto positional = strict_map(by_position);
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(*positional, strict_reference);
}

// Lists the spellings the strict road accepts beside the plain one. They are tried in map form.
TEST(StdioOrderDecode, accepts_variant_forms_and_keeps_code_100_an_order) {
    struct Case {
        const char* what;
        Fields fields;
        SubmitOrder expected;
    };
    // Expected orders start as copies of the reference and differ in one field, so a side effect
    // on another field fails the comparison.
    SubmitOrder sell = strict_reference;
    sell.side = Side::Sell;
    SubmitOrder market = strict_reference;
    market.market_limit = MarketLimit::Market;
    // The lenient road turns code 100 into a batch end; here it has to stay an ordinary order with
    // that code.
    SubmitOrder code100 = strict_reference;
    code100.order_type_code = 100;
    SubmitOrder price100 = strict_reference;
    price100.price = 100.0;
    // A variant may be plain text or a map with a single pair, whose key is the name as text or
    // bytes, or its index, and whose value is nil or an empty map. Index 1 means Sell because
    // indexes start at 0 with Buy. A signed encoding is fine for an unsigned field while its value
    // is in range.
    const std::vector<Case> cases = {
        {"Sell text", Fields{}.set(3, mp().str("Sell")), sell},
        {"Sell to nil", Fields{}.set(3, mp().map(1).str("Sell").nil()), sell},
        {"index 1 to empty map", Fields{}.set(3, mp().map(1).uint(1).map(0)), sell},
        {"bin key Sell", Fields{}.set(3, mp().map(1).bin("Sell").nil()), sell},
        {"Market", Fields{}.set(4, mp().str("Market")), market},
        {"code 100", Fields{}.set(5, mp().uint(100)), code100},
        {"integer price", Fields{}.set(6, mp().uint(100)), price100},
        {"signed encodings in range", Fields{}.set(0, mp().raw({0xd0, 0x01})), strict_reference},
    };
    for (const auto& c : cases) {
        auto decoded = strict_map(c.fields.as_map());
        ASSERT_TRUE(decoded) << c.what << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.expected) << c.what;
    }
}

// What the lenient road replaces or cuts to size is refused here, with a text that states the
// value found and what was expected.
TEST(StdioOrderDecode, refusals_give_the_strict_texts) {
    struct Case {
        const char* what;
        Fields fields;
        std::string text;
    };
    // No number wraps: 256 does not fit a u8 and is an error, whereas the lenient road would keep
    // its low 8 bits. Whole floats are printed as `1.0`, which keeps them apart from the integer
    // `1`. The byte 0xff in a variant name is not UTF-8 and appears in the text as the replacement
    // character, the three bytes ef bf bd.
    const std::vector<Case> cases = {
        {"side b", Fields{}.set(3, mp().str("b")), "unknown variant `b`, expected `Buy` or `Sell`"},
        {"side sell", Fields{}.set(3, mp().str("sell")), "unknown variant `sell`, expected `Buy` or `Sell`"},
        {"market l", Fields{}.set(4, mp().str("l")), "unknown variant `l`, expected `Limit` or `Market`"},
        {"side 1", Fields{}.set(3, mp().uint(1)), "invalid type: integer `1`, expected string or map"},
        {"side bin", Fields{}.set(3, mp().bin("Sell")), "invalid type: byte array, expected string or map"},
        {"side Sell to 5", Fields{}.set(3, mp().map(1).str("Sell").uint(5)), "invalid type: integer `5`, expected unit"},
        {"side empty map", Fields{}.set(3, mp().map(0)), "invalid value: map, expected map with a single key"},
        {"side index 2", Fields{}.set(3, mp().map(1).uint(2).nil()),
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"side key float", Fields{}.set(3, mp().map(1).f64(1.0).nil()),
         "invalid type: floating point `1.0`, expected variant identifier"},
        {"side key bad bytes", Fields{}.set(3, mp().map(1).bin({'S', 0xff}).nil()),
         "unknown variant `S\xef\xbf\xbd`, expected `Buy` or `Sell`"},
        {"stock 65536", Fields{}.set(2, mp().uint(65536)), "invalid value: integer `65536`, expected u16"},
        {"quantity -1", Fields{}.set(7, mp().sint(-1)), "invalid value: integer `-1`, expected u32"},
        {"order_id 1.0", Fields{}.set(0, mp().f64(1.0)), "invalid type: floating point `1.0`, expected u64"},
        {"code 256", Fields{}.set(5, mp().uint(256)), "invalid value: integer `256`, expected u8"},
        {"code 300", Fields{}.set(5, mp().uint(300)), "invalid value: integer `300`, expected u8"},
        {"price text", Fields{}.set(6, mp().str("100")), "invalid type: string \"100\", expected f64"},
        {"price nil", Fields{}.set(6, mp().nil()), "invalid type: unit value, expected f64"},
        {"timestamp map", Fields{}.set(8, mp().map(0)), "invalid type: map, expected u64"},
    };
    // The same bad value goes through both forms and must give the same text, so the message may
    // not depend on a key name or position.
    for (const auto& c : cases) {
        auto from_map = strict_map(c.fields.as_map());
        ASSERT_FALSE(from_map) << c.what;
        EXPECT_EQ(from_map.error(), c.text) << c.what;
        const Mp elements = c.fields.as_elements(9);
        auto from_array = decode_stdio_order_array(elements.span(), 9);
        ASSERT_FALSE(from_array) << c.what;
        EXPECT_EQ(from_array.error(), c.text) << c.what << " (array form)";
    }
}

TEST(StdioOrderDecode, keys_and_counts_are_checked) {
    // The number 1 in its 16-bit encoding is refused as a key, although small integer keys are
    // accepted elsewhere. A repeated field is an error even when both values agree. "Order_id"
    // differs in case, so it is skipped as unknown and the real field is then missing. An empty
    // map reports the first declared field.
    const std::vector<std::pair<Mp, std::string>> map_cases = {
        {mp().map(1).raw({0xcd, 0x00, 0x01}).uint(1), "invalid type: integer `1`, expected field identifier"},
        {mp().map(1).sint(-1).uint(1), "invalid type: integer `-1`, expected field identifier"},
        {mp().map(1).nil().uint(1), "invalid type: unit value, expected field identifier"},
        {mp().map(2).str("order_id").uint(1).str("order_id").uint(1), "duplicate field `order_id`"},
        {mp().map(1).str("Order_id").uint(1), "missing field `order_id`"},
        {mp().map(8).str("order_id").uint(1).str("trader_id").uint(1).str("stock_id").uint(1).str("side").str("Buy")
             .str("market_limit").str("Limit").str("order_type_code").uint(0).str("quantity").uint(1)
             .str("timestamp").uint(1),
         "missing field `price`"},
        {mp().map(0), "missing field `order_id`"},
    };
    for (const auto& [map, text] : map_cases) {
        auto decoded = strict_map(map);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), text);
    }
    // Too few and too many elements have different texts, so each side of 9 is tried.
    const Mp eight = Fields{}.as_elements(8);
    auto short_array = decode_stdio_order_array(eight.span(), 8);
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error(), "invalid length 8, expected struct SubmitOrder with 9 elements");
    const Mp ten = Fields{}.as_elements(10);
    auto long_array = decode_stdio_order_array(ten.span(), 10);
    ASSERT_FALSE(long_array);
    EXPECT_EQ(long_array.error(), "invalid length 10, expected 9 elements in sequence");
    // A bad field comes before the short count.
    const Mp bad_then_short = Fields{}.set(0, mp().str("x")).as_elements(3);
    auto bad_first = decode_stdio_order_array(bad_then_short.span(), 3);
    ASSERT_FALSE(bad_first);
    EXPECT_EQ(bad_first.error(), "invalid type: string \"x\", expected u64");
}

// In map form the keys may come in any order and others, such as price, are skipped; in array form
// the trader comes first and the timestamp second.
TEST(StdioBatchEndDecode, reads_trader_and_timestamp_in_either_form) {
    auto from_map = decode_stdio_batch_end_map(
        entries_of(mp().map(3).str("timestamp").uint(1000).str("price").f64(1).str("trader_id").uint(7)));
    ASSERT_TRUE(from_map) << from_map.error();
    // The outer parentheses keep the comma inside the braces from being read as a separator of
    // macro arguments.
    EXPECT_EQ(*from_map, (StdioBatchEnd{7, 1000}));
    const Mp two = mp().uint(7).uint(1000);
    auto from_array = decode_stdio_batch_end_array(two.span(), 2);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, (StdioBatchEnd{7, 1000}));

    const Mp only_trader = mp().uint(7);
    auto short_array = decode_stdio_batch_end_array(only_trader.span(), 1);
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error(), "invalid length 1, expected struct variant StdioInbound::BatchEnd with 2 elements");
    const Mp three = mp().uint(7).uint(1000).uint(1);
    auto long_array = decode_stdio_batch_end_array(three.span(), 3);
    ASSERT_FALSE(long_array);
    EXPECT_EQ(long_array.error(), "invalid length 3, expected 2 elements in sequence");
    // An order_id means nothing to a batch end and is skipped, so both fields are missing and the
    // trader, declared first, is the one named.
    auto neither = decode_stdio_batch_end_map(entries_of(mp().map(1).str("order_id").uint(1)));
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error(), "missing field `trader_id`");
}

}  // namespace
}  // namespace qorv::engine
