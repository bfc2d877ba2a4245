/*
 * Builds MessagePack frames from JSON values or raw bytes, decodes them into a FeedbackFrame and
 * checks what is kept. Two levels of failure are told apart: bytes that do not form one acceptable
 * value fail the whole call, while a bad trade, refusal or book inside a readable frame is left
 * out and the call still succeeds. The table tests start from a valid message, change one thing
 * per case and compare counts or flags. The last part checks that swapping two frames exchanges
 * their contents.
 */
#include "data_interface/feedback_decoder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/msgpack_json.hpp"

namespace qorv::trader {
namespace {

using nlohmann::json;

// The bytes are usually passed on as a temporary that is gone before the frame is inspected, so a
// decoded frame has to own its values.
std::vector<std::uint8_t> pack(const json& value) {
    std::vector<std::uint8_t> out;
    encode_json_value_msgpack(value, out);
    return out;
}

json good_trade() {
    return {{"sequence", 1},  {"trade_id", 2},        {"stock_id", 0},          {"price", 100.5},
            {"quantity", 1},  {"buyer_id", 3},        {"seller_id", 4},         {"buyer_order_id", 5},
            {"seller_order_id", 7 << 8}, {"aggressor_side", 1}, {"result_code", 1}, {"timestamp", 9}};
}

TEST(DecodeFeedback, reads_the_book_and_the_trades) {
    const json message = {{"lob_snapshot",
                           {{"bid_prices", {100.0, 99.0}}, {"bid_qtys", {5, 3}}, {"ask_prices", {101.0}},
                            {"ask_qtys", {2}}, {"stock_id", 0}}},
                          {"trades", json::array({good_trade()})},
                          {"stats", nullptr}};
    FeedbackFrame f;
    ASSERT_TRUE(decode_feedback(pack(message), f));
    EXPECT_TRUE(f.is_map);
    EXPECT_TRUE(f.has_book);
    EXPECT_EQ(f.bid_prices, (std::vector<double>{100.0, 99.0}));
    EXPECT_EQ(f.bid_qtys, (std::vector<std::int32_t>{5, 3}));
    EXPECT_EQ(f.ask_prices, (std::vector<double>{101.0}));
    EXPECT_EQ(f.ask_qtys, (std::vector<std::int32_t>{2}));
    ASSERT_EQ(f.trades.size(), 1U);
    // Values stand in the struct's member order, not the message's: buyer 3 and seller 4, their
    // order ids 5 and 1792 (7 << 8), then the price 100.5, with the trade id 2 last.
    const FeedbackTrade want{1, 1, 3, 4, 5, 7 << 8, 100.5, 1, 0, 9, 1, 2};
    EXPECT_EQ(f.trades[0], want);
}

TEST(DecodeFeedback, trade_elements_are_kept_only_when_every_field_is_usable) {
    struct Case {
        const char* name;
        json element;
        bool kept;
    };
    json integer_price = good_trade();
    // A price may arrive as an integer and is widened to a double; the reverse does not hold for
    // integer fields, as the next case shows.
    integer_price["price"] = 100;
    json float_quantity = good_trade();
    // Packed as a float, so it is refused although its value is whole.
    float_quantity["quantity"] = 1.0;
    json missing = good_trade();
    missing.erase("timestamp");
    json text = good_trade();
    text["buyer_id"] = "3";
    json huge = good_trade();
    // 2^63 is one more than the largest signed 64-bit value, so the trade id cannot be held and
    // the element is dropped.
    huge["trade_id"] = std::uint64_t{1} << 63;
    json negative = good_trade();
    negative["result_code"] = -2;
    const std::vector<Case> cases = {
        {"integer price", integer_price, true},  {"float quantity", float_quantity, false},
        {"missing key", missing, false},          {"text value", text, false},
        {"above signed range", huge, false},     {"negative code", negative, true},
        {"not a map", json::array({1, 2}), false},
    };
    for (const Case& c : cases) {
        FeedbackFrame f;
        // The good trade behind the tested element shows that decoding goes on after a dropped
        // one: two trades when the element is kept, one when it is not.
        ASSERT_TRUE(decode_feedback(pack({{"trades", json::array({c.element, good_trade()})}}), f)) << c.name;
        EXPECT_EQ(f.trades.size(), c.kept ? 2U : 1U) << c.name;
    }
}

// The order id sets bits above the 48th, so it survives only if carried in 64 bits. Its top part
// equals trader_id here, but the decoder does not demand that: other tests change the order id
// alone and the refusal is still kept.
json good_rejection() {
    return {{"order_id", (std::uint64_t{5} << 48) | (7 << 8) | 1},
            {"trader_id", 5},
            {"reason", 3},
            {"original_timestamp", 12},
            {"rejected_at", 300000000}};
}

TEST(DecodeFeedback, reads_the_refusals_in_message_order) {
    json second = good_rejection();
    second["order_id"] = 42;
    second["reason"] = 1;
    FeedbackFrame f;
    ASSERT_TRUE(decode_feedback(pack({{"trades", json::array()}, {"rejections", json::array({good_rejection(), second})}}), f));
    ASSERT_EQ(f.rejections.size(), 2U);
    EXPECT_EQ(f.rejections[0], (FeedbackRejection{(std::uint64_t{5} << 48) | (7 << 8) | 1, 5, 3, 12, 300000000}));
    EXPECT_EQ(f.rejections[1].order_id, 42U);
    EXPECT_EQ(f.rejections[1].reason, 1U);

    // An absent or nil member holds none; the frame's next decoding starts
    // afresh.
    ASSERT_TRUE(decode_feedback(pack({{"rejections", nullptr}}), f));
    EXPECT_TRUE(f.rejections.empty());
}

// Each integer must fit its own field rather than be narrowed into it: a reason of 256 or a trader
// id of 2^32 would both become 0 if cut to 8 or 32 bits. The order id takes the full unsigned
// 64-bit range, unlike a trade's id.
TEST(DecodeFeedback, refusal_elements_are_kept_only_when_every_field_fits) {
    struct Case {
        const char* name;
        json element;
        bool kept;
    };
    // Works on a fresh copy, replacing the key's value or adding the key when it is new, as "note"
    // does. It cannot take a key away, so the missing-key case is built separately.
    auto with = [](const char* key, json value) {
        json e = good_rejection();
        e[key] = std::move(value);
        return e;
    };
    json missing = good_rejection();
    missing.erase("rejected_at");
    const std::vector<Case> cases = {
        {"as the engine sends it", good_rejection(), true},
        {"largest order id", with("order_id", std::numeric_limits<std::uint64_t>::max()), true},
        {"unknown key beside", with("note", "x"), true},
        {"missing key", missing, false},
        {"negative order id", with("order_id", -1), false},
        {"float reason", with("reason", 3.0), false},
        {"reason past 8 bits", with("reason", 256), false},
        {"trader id past 32 bits", with("trader_id", std::uint64_t{1} << 32), false},
        {"text value", with("reason", "3"), false},
        {"not a map", json::array({1, 2}), false},
    };
    for (const Case& c : cases) {
        FeedbackFrame f;
        ASSERT_TRUE(decode_feedback(pack({{"rejections", json::array({c.element, good_rejection()})}}), f)) << c.name;
        EXPECT_EQ(f.rejections.size(), c.kept ? 2U : 1U) << c.name;
    }
}

// An empty array counts as present, so a book without levels is still a book. One absent or
// mistyped array discards the book, yet the frame itself decodes.
TEST(DecodeFeedback, book_needs_all_four_arrays) {
    struct Case {
        const char* name;
        json book;
        bool has_book;
    };
    const json full = {{"bid_prices", json::array()}, {"bid_qtys", json::array()}, {"ask_prices", json::array()},
                       {"ask_qtys", json::array()}};
    json missing = full;
    missing.erase("ask_qtys");
    json wrong = full;
    wrong["bid_prices"] = "x";
    const std::vector<Case> cases = {
        {"full", full, true}, {"missing ask_qtys", missing, false}, {"text array", wrong, false},
        {"nil", nullptr, false}, {"number", 5, false},
    };
    for (const Case& c : cases) {
        FeedbackFrame f;
        ASSERT_TRUE(decode_feedback(pack({{"lob_snapshot", c.book}}), f)) << c.name;
        EXPECT_EQ(f.has_book, c.has_book) << c.name;
    }
}

// Unlike a trade, a bad book element keeps its slot as zero, so the elements after it stay at
// their index. Integers too wide for a quantity are cut to their low 32 bits: 2^32 + 3 reads as 3.
TEST(DecodeFeedback, book_elements_of_the_wrong_kind_read_as_zero) {
    const json book = {{"bid_prices", {"x", 7}}, {"bid_qtys", {1.5, (std::int64_t{1} << 32) + 3}},
                       {"ask_prices", json::array()}, {"ask_qtys", {json::array({1})}}};
    FeedbackFrame f;
    ASSERT_TRUE(decode_feedback(pack({{"lob_snapshot", book}}), f));
    EXPECT_EQ(f.bid_prices, (std::vector<double>{0.0, 7.0}));
    EXPECT_EQ(f.bid_qtys, (std::vector<std::int32_t>{0, 3}));
    EXPECT_EQ(f.ask_qtys, (std::vector<std::int32_t>{0}));
}

// The bin value and the integer key are well-formed MessagePack, but the decoder refuses both
// kinds. The truncated map announces two entries and ends after its first key.
TEST(DecodeFeedback, frames_that_are_not_one_valid_value_fail) {
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"reserved marker", {0xc1}},
        {"truncated map", {0x82, 0xa1, 'a'}},
        {"bin value", {0xc4, 0x01, 0x00}},
        {"integer key", {0x81, 0x01, 0x02}},
        {"invalid utf-8", {0xa1, 0xff}},
    };
    for (const auto& [name, bytes] : cases) {
        FeedbackFrame f;
        EXPECT_FALSE(decode_feedback(bytes, f)) << name;
    }
}

TEST(DecodeFeedback, nesting_past_the_limit_fails_and_within_it_decodes) {
    // Wraps an empty array in depth one-element arrays, giving depth + 1 arrays in all.
    auto nested = [](std::size_t depth) {
        std::vector<std::uint8_t> bytes(depth, 0x91);
        bytes.push_back(0x90);
        return bytes;
    };
    FeedbackFrame f;
    EXPECT_TRUE(decode_feedback(nested(kFeedbackDepthLimit - 3), f));
    // A bare array is a valid value, so decoding succeeds, but it is no map and fills nothing.
    EXPECT_FALSE(f.is_map);
    const auto deep = decode_feedback(nested(100000), f);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), DecodeErrorKind::DepthLimit);
}

// The first byte, 's', is 0x73, which MessagePack reads as the integer 115. That is one complete
// value, so the call succeeds with an empty frame and the remaining text is not looked at.
TEST(DecodeFeedback, a_text_frame_reads_as_its_first_byte_and_says_nothing) {
    const std::string text = R"(sub_feedback {"items":[]})";
    FeedbackFrame f;
    ASSERT_TRUE(decode_feedback({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, f));
    EXPECT_FALSE(f.is_map);
    EXPECT_FALSE(f.has_book);
    EXPECT_TRUE(f.trades.empty());
}

TEST(DecodeFeedback, bytes_after_the_first_value_are_ignored) {
    std::vector<std::uint8_t> bytes = pack({{"trades", json::array({good_trade()})}});
    // This byte fails as a frame of its own, so success here shows that reading stops at the end
    // of the map.
    bytes.push_back(0xc1);
    FeedbackFrame f;
    ASSERT_TRUE(decode_feedback(bytes, f));
    EXPECT_EQ(f.trades.size(), 1U);
}

// The four book vectors do not all have the same length, and the two flags are opposites, so
// members mixed up with each other are noticed. With price 10.5 and quantity 3, bid_qtys is {3,
// 3}, ask_prices is {11.5, 12.5, 13.5} and ask_qtys is {4}.
FeedbackFrame frame_with(double price, std::int32_t quantity, bool flags) {
    FeedbackFrame f;
    f.is_map = flags;
    f.has_book = !flags;
    f.bid_prices = {price};
    f.bid_qtys = {quantity, quantity};
    f.ask_prices = {price + 1, price + 2, price + 3};
    f.ask_qtys = {quantity + 1};
    f.trades = {FeedbackTrade{.price = price, .quantity = quantity}};
    f.rejections = {FeedbackRejection{.order_id = 1}, FeedbackRejection{.order_id = static_cast<std::uint64_t>(quantity)}};
    return f;
}

// Compares member by member; a member added to the frame needs a line here and differing values in
// frame_with, or the swap test will not cover it.
void expect_same_frame(const FeedbackFrame& a, const FeedbackFrame& b) {
    EXPECT_EQ(a.is_map, b.is_map);
    EXPECT_EQ(a.has_book, b.has_book);
    EXPECT_EQ(a.bid_prices, b.bid_prices);
    EXPECT_EQ(a.bid_qtys, b.bid_qtys);
    EXPECT_EQ(a.ask_prices, b.ask_prices);
    EXPECT_EQ(a.ask_qtys, b.ask_qtys);
    EXPECT_EQ(a.trades, b.trades);
    EXPECT_EQ(a.rejections, b.rejections);
}

TEST(FeedbackFrame, swap_exchanges_every_member) {
    FeedbackFrame a = frame_with(10.5, 3, true);
    FeedbackFrame b = frame_with(99.25, 7, false);
    swap(a, b);
    // The expected frames are built anew from the same arguments, so they do not depend on the
    // swapped objects.
    expect_same_frame(a, frame_with(99.25, 7, false));
    expect_same_frame(b, frame_with(10.5, 3, true));
}

}  // namespace
}  // namespace qorv::trader
