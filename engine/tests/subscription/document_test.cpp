/*
 * Checks the JSON that build_subscription_feedback makes from buffered rows, an order book and
 * session counters. All cases but one fill a DocumentFixture by hand, so sequences, result codes
 * and prices can be picked freely without running orders; the remaining one drives a whole engine
 * and compares the text it sends. For the row sections a scope first picks rows by their sequence,
 * and a subtype filter then thins out what the scope left. Comparisons through dump() also pin
 * member names and number formatting, while those through sequences_of() look only at which rows
 * came out and in what order.
 */
#include "subscription/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../engine/fake_io.hpp"
#include "subscription/commands.hpp"
#include "subscription/emission.hpp"

namespace qorv::engine {
namespace {

using nlohmann::json;
using testing::limit_order;
using testing::process;
using testing::TestEngine;

// Only the fields that scopes and filters look at are set, the rest keep their defaults. Type code
// 0 counts as an order and 1 as a cancel, as intent_filters_apply_after_the_scope shows.
TradeIntentRow intent(std::uint64_t sequence, std::uint8_t order_type_code = 0) {
    TradeIntentRow row;
    row.sequence = sequence;
    row.order_id = 100 + sequence;
    row.order_type_code = order_type_code;
    return row;
}

// Two records built with the same sequence stand for two fills of one order. The trade id follows
// from the sequence, so such records share it too; no test here tells them apart by it.
TradeRecordRow record(std::uint64_t sequence, std::int8_t result_code = 1) {
    TradeRecordRow row;
    row.sequence = sequence;
    row.trade_id = sequence * 10;
    row.result_code = result_code;
    return row;
}

// One resting order as the only change. The sequence doubles as order id, and the entry carries it
// once more outside the change list, which is where sequences_of() finds it.
BookChangeEntry changes(std::uint64_t sequence) {
    return BookChangeEntry{{change::Add{Side::Buy, 1.5, 3, sequence}}, sequence};
}

// Builds a document from hand-made buffers on an empty book.
struct DocumentFixture {
    SubscriptionBuffers buffers;
    // The same pair, 100 and 3, is passed again in build(). In the documents they show up as the
    // price scale, where a level of 150 is written as 1.5, and as stock_id 3, so a change here
    // needs the same change there.
    OrderBook book{100, 3};
    FeedbackStats stats;
    // No test here sets it, which is why "last" is expected to be null in
    // stats_are_null_where_undefined.
    std::optional<double> last_trade_price;

    // The inputs are put together on each call, so a test can change the book or the buffers
    // between two builds and see the difference. The first and last arguments appear as
    // sequence_first and sequence_last just as given, whatever the buffers hold: a single row of
    // sequence 1 still gives 1 to 9 with the defaults. The timestamp is fixed at 777.
    json build(const ContentSpec& content, std::uint64_t first = 1, std::uint64_t last = 9) const {
        return build_subscription_feedback(
            SubscriptionDocumentInputs{content, buffers, book, last_trade_price, stats, 100, 3, 777, first, last});
    }
};

// Keeps the order and the repeats of the items, so a comparison also fails when the right rows
// come out in the wrong order. An item without a sequence makes at() throw, which fails the test.
std::vector<std::uint64_t> sequences_of(const json& items) {
    std::vector<std::uint64_t> out;
    for (const json& item : items) out.push_back(item.at("sequence").get<std::uint64_t>());
    return out;
}

TEST(SubscriptionDocument, reference_document_is_written_byte_for_byte) {
    TestEngine t;
    Engine& e = t.engine;
    // The orders below carry 0 as their own time, while the trade record is expected with
    // timestamp 1000, the value set here.
    e.passive_time_us = 1000;
    ASSERT_TRUE(std::holds_alternative<response::Ok>(handle_set_subscription(
        e, cmd::SetSubscription{R"({"frequency": "per_order", "content": {
            "lob": {"scope": "current", "depth": 2},
            "stats": {"fields": ["spread", "bid", "ask", "mid", "last", "bid_qty", "ask_qty", "day_low", "day_high",
                                 "day_volume", "vwap_session", "n_trades_session", "bid"]},
            "trade_records": {"scope": "current"}}})"})));

    process(e, limit_order(1, Side::Sell, 1.01, 10, 0, 21));
    process(e, limit_order(2, Side::Sell, 1.02, 5, 0, 22));
    process(e, limit_order(3, Side::Buy, 0.99, 7, 0, 23));
    process(e, limit_order(4, Side::Buy, 1.01, 4, 0, 30));  // takes 4 of order 1
    emit_subscription_document(e, 1000);

    ASSERT_EQ(t.io->documents.size(), 1u);
    // Order 4 takes 4 of the 10 resting at 1.01, which leaves ask_qty 6, day_volume 4 and
    // vwap_session 1.01. The mid is (1.01 + 0.99) / 2 = 1.0, and the spread is the unrounded
    // double difference, hence 0.020000000000000018 and not 0.02. Members come out alphabetically
    // because nlohmann::json sorts object keys by default, so the order of the requested fields
    // does not matter and the second "bid" adds no member.
    EXPECT_EQ(t.io->documents[0].dump(),
              R"({"lob":{"ask_prices":[1.01,1.02],"ask_qtys":[6,5],"bid_prices":[0.99],"bid_qtys":[7],"depth":2},)"
              R"("sequence_first":4,"sequence_last":4,)"
              R"("stats":{"ask":1.01,"ask_qty":6,"bid":0.99,"bid_qty":7,"day_high":null,"day_low":null,)"
              R"("day_volume":4,"last":1.01,"mid":1.0,"n_trades_session":1,"spread":0.020000000000000018,)"
              R"("vwap_session":1.01},"stock_id":0,"timestamp":1000,)"
              R"("trade_records":[{"aggressor_side":0,"buyer_id":30,"buyer_order_id":4,"price":1.01,"quantity":4,)"
              R"("result_code":1,"seller_id":21,"seller_order_id":1,"sequence":4,"stock_id":0,"timestamp":1000,)"
              R"("trade_id":1}],"type":"feedback"})");
}

TEST(SubscriptionDocument, empty_content_gives_only_the_five_fixed_members) {
    DocumentFixture f;
    // The buffered row must not show up: a section appears because the content asks for it, not
    // because there are rows for it.
    f.buffers.intents.push(intent(1));
    EXPECT_EQ(f.build({}).dump(), R"({"sequence_first":1,"sequence_last":9,"stock_id":3,"timestamp":777,"type":"feedback"})");
}

TEST(SubscriptionDocument, intent_and_book_change_items_carry_every_member) {
    DocumentFixture f;
    // Filled by position, so the values must follow the member order of TradeIntentRow. Distinct
    // numbers such as 42, 7 and 10 make a swap of order id, trader id and quantity visible in the
    // text below.
    TradeIntentRow row{5, 42, 7, 3, 1, 0, 0, 1.25, 10, 777, 0};
    f.buffers.intents.push(row);
    f.buffers.book_changes.push(BookChangeEntry{
        {change::Add{Side::Buy, 1.5, 3, 42}, change::Modify{Side::Sell, 1.6, -2, 8},
         change::Remove{Side::Sell, 0.0, 4, 9, RemovalReason::Cancelled}},
        5});
    const json doc = f.build({.lob_delta = LobDeltaSpec{scope::Current{}},
                              .trade_intents = IntentsSpec{scope::Current{}, std::string("all")}});
    EXPECT_EQ(doc.at("trade_intents").dump(),
              R"([{"current_rule":0,"market_limit":0,"order_id":42,"order_type_code":0,"price":1.25,"quantity":10,)"
              R"("sequence":5,"side":1,"stock_id":3,"timestamp":777,"trader_id":7}])");
    // Each change is wrapped in an object keyed by its kind, with the side as a name, whereas an
    // intent gives its side as a number. The changes keep their order within the entry,
    // quantity_delta stays signed, and a price of 0.0 is written as a number, not as null.
    EXPECT_EQ(doc.at("lob_delta").dump(),
              R"([{"changes":[{"Add":{"order_id":42,"price":1.5,"quantity":3,"side":"Buy"}},)"
              R"({"Modify":{"order_id":8,"price":1.6,"quantity_delta":-2,"side":"Sell"}},)"
              R"({"Remove":{"order_id":9,"price":0.0,"quantity":4,"reason":"Cancelled","side":"Sell"}}],"sequence":5}])");
}

TEST(SubscriptionDocument, non_finite_prices_are_written_as_null) {
    DocumentFixture f;
    TradeRecordRow row = record(1);
    row.price = std::numeric_limits<double>::infinity();
    f.buffers.trade_records.push(row);
    const json doc = f.build({.trade_records = RecordsSpec{scope::Cumulative{}, std::string("all")}});
    // nlohmann::json holds an infinity as a number and turns it into null only when dumping, so
    // is_null() on the value itself requires that null was already stored while the document was
    // built.
    EXPECT_TRUE(doc.at("trade_records")[0].at("price").is_null());
}

struct ScopeCase {
    const char* name;
    Scope scope;
    std::vector<std::uint64_t> intents;
    std::vector<std::uint64_t> changes;
    std::vector<std::uint64_t> records;
};

// For last_n, n counts distinct sequences within the section's own buffer, not rows. With n = 2
// the records give 7, 9, 9, which is three rows of two sequences. With n = 3 the intents reach
// back to 6, but the records, having none for 6, reach back to both fills of 5. "current" likewise
// keeps both fills of 9, and an n larger than the buffer returns all of it.
TEST(SubscriptionDocument, scopes_select_the_right_rows) {
    // Buffers: intents and book changes of sequences 5, 6, 7, 9; trade
    // records of sequences 5, 5, 7, 9, 9 (two fills of order 5 and of 9).
    const ScopeCase cases[] = {
        {"current", scope::Current{}, {9}, {9}, {9, 9}},
        {"cumulative", scope::Cumulative{}, {5, 6, 7, 9}, {5, 6, 7, 9}, {5, 5, 7, 9, 9}},
        {"last_n 2", scope::LastN{2}, {7, 9}, {7, 9}, {7, 9, 9}},
        {"last_n 3", scope::LastN{3}, {6, 7, 9}, {6, 7, 9}, {5, 5, 7, 9, 9}},
        {"last_n beyond count", scope::LastN{50}, {5, 6, 7, 9}, {5, 6, 7, 9}, {5, 5, 7, 9, 9}},
    };
    for (const auto& c : cases) {
        DocumentFixture f;
        for (std::uint64_t s : {5, 6, 7, 9}) {
            f.buffers.intents.push(intent(s));
            f.buffers.book_changes.push(changes(s));
        }
        for (std::uint64_t s : {5, 5, 7, 9, 9}) f.buffers.trade_records.push(record(s));
        const json doc = f.build({.lob_delta = LobDeltaSpec{c.scope},
                                  .trade_intents = IntentsSpec{c.scope, std::string("all")},
                                  .trade_records = RecordsSpec{c.scope, std::string("all")}});
        EXPECT_EQ(sequences_of(doc.at("trade_intents")), c.intents) << c.name;
        EXPECT_EQ(sequences_of(doc.at("lob_delta")), c.changes) << c.name;
        EXPECT_EQ(sequences_of(doc.at("trade_records")), c.records) << c.name;
    }
}

// Records may lie out of sequence order. Here the last row is 4 and the highest sequence is 8, so
// both rows of 8 are expected; taking the sequence of the last row would give 4.
TEST(SubscriptionDocument, trade_records_current_takes_the_highest_sequence_not_the_last_row) {
    DocumentFixture f;
    for (std::uint64_t s : {3, 8, 8, 4}) f.buffers.trade_records.push(record(s));
    const json doc = f.build({.trade_records = RecordsSpec{scope::Current{}, std::string("all")}});
    EXPECT_EQ(sequences_of(doc.at("trade_records")), (std::vector<std::uint64_t>{8, 8}));
}

// The two highest distinct sequences among 9, 5, 7, 5, 9, 2 are 9 and 7. Their rows are returned
// in buffer order, so the 7 stays between the two 9s and nothing is sorted.
TEST(SubscriptionDocument, trade_records_last_n_finds_the_highest_sequences_in_any_order) {
    DocumentFixture f;
    for (std::uint64_t s : {9, 5, 7, 5, 9, 2}) f.buffers.trade_records.push(record(s));
    const json doc = f.build({.trade_records = RecordsSpec{scope::LastN{2}, std::string("all")}});
    EXPECT_EQ(sequences_of(doc.at("trade_records")), (std::vector<std::uint64_t>{9, 7, 9}));
}

// A requested section with no rows is an empty array, neither null nor left out, so a reader can
// tell it from a section that was not asked for.
TEST(SubscriptionDocument, empty_buffers_give_empty_sections_under_every_scope) {
    for (const Scope& s : {Scope{scope::Current{}}, Scope{scope::Cumulative{}}, Scope{scope::LastN{4}}}) {
        DocumentFixture f;
        const json doc = f.build({.lob_delta = LobDeltaSpec{s},
                                  .trade_intents = IntentsSpec{s, std::string("all")},
                                  .trade_records = RecordsSpec{s, std::string("all")}});
        EXPECT_EQ(doc.at("lob_delta"), json::array());
        EXPECT_EQ(doc.at("trade_intents"), json::array());
        EXPECT_EQ(doc.at("trade_records"), json::array());
    }
}

// The last case shows the order of the two steps. "current" picks sequence 4, a cancel, and the
// filter for trades then drops it, leaving nothing; filtering first would have given 3. A filter
// held as text lets every row through whatever it says, while an empty list lets none through.
TEST(SubscriptionDocument, intent_filters_apply_after_the_scope) {
    struct Case {
        const char* name;
        Scope scope;
        IntentSubtypeFilter filter;
        std::vector<std::uint64_t> expected;
    };
    // Sequences 1 and 3 are orders, 2 and 4 cancels.
    const Case cases[] = {
        {"cancels only", scope::Cumulative{}, std::vector{IntentSubtype::Cancel}, {2, 4}},
        {"trades only", scope::Cumulative{}, std::vector{IntentSubtype::Trade}, {1, 3}},
        {"text all", scope::Cumulative{}, std::string("all"), {1, 2, 3, 4}},
        {"any other text", scope::Cumulative{}, std::string("trade"), {1, 2, 3, 4}},
        {"empty list", scope::Cumulative{}, std::vector<IntentSubtype>{}, {}},
        {"current, filter rejects the newest", scope::Current{}, std::vector{IntentSubtype::Trade}, {}},
    };
    for (const auto& c : cases) {
        DocumentFixture f;
        for (std::uint64_t s : {1, 2, 3, 4}) f.buffers.intents.push(intent(s, s % 2 == 0 ? 1 : 0));
        const json doc = f.build({.trade_intents = IntentsSpec{c.scope, c.filter}});
        EXPECT_EQ(sequences_of(doc.at("trade_intents")), c.expected) << c.name;
    }
}

TEST(SubscriptionDocument, record_filters_select_by_result_code) {
    struct Case {
        const char* name;
        RecordSubtypeFilter filter;
        std::vector<std::int64_t> codes;
    };
    const Case cases[] = {
        {"market_fail", std::vector{RecordSubtype::MarketFail}, {-9, -10}},
        {"trade_match", std::vector{RecordSubtype::TradeMatch}, {1, 2, 3}},
        {"cancel_success and cancel_fail", std::vector{RecordSubtype::CancelSuccess, RecordSubtype::CancelFail},
         {-1, -2, -5, -6}},
        {"text", std::string("whatever"), {1, 2, 3, -1, -2, -5, -6, -9, -10}},
    };
    for (const auto& c : cases) {
        DocumentFixture f;
        std::uint64_t sequence = 0;
        // Sequences rise from 1 to 9 along the list, and the output keeps that order, so each
        // expected list must name its codes in the order used here.
        for (std::int8_t code : {1, 2, 3, -1, -2, -5, -6, -9, -10}) f.buffers.trade_records.push(record(++sequence, code));
        const json doc = f.build({.trade_records = RecordsSpec{scope::Cumulative{}, c.filter}});
        std::vector<std::int64_t> codes;
        for (const json& item : doc.at("trade_records")) codes.push_back(item.at("result_code").get<std::int64_t>());
        EXPECT_EQ(codes, c.codes) << c.name;
    }
}

// On an empty book prices and level quantities are null, but day_volume and n_trades_session are
// counts and start at 0. The average price is null as well, since there is no volume to divide by.
TEST(SubscriptionDocument, stats_are_null_where_undefined) {
    DocumentFixture f;
    const ContentSpec all{.stats = StatsSpec{{"bid", "ask", "mid", "last", "spread", "bid_qty", "ask_qty", "day_low",
                                              "day_high", "day_volume", "vwap_session", "n_trades_session"}}};
    EXPECT_EQ(f.build(all).at("stats").dump(),
              R"({"ask":null,"ask_qty":null,"bid":null,"bid_qty":null,"day_high":null,"day_low":null,)"
              R"("day_volume":0,"last":null,"mid":null,"n_trades_session":0,"spread":null,"vwap_session":null})");

    // The last argument is the quantity. Two orders at 150 make the best level 4 + 6 = 10, and the
    // 9 resting at 140 must not be added to bid_qty.
    f.book.rest_order(Side::Buy, 150, 1, 0, 1, 7, 4);
    f.book.rest_order(Side::Buy, 150, 2, 0, 2, 7, 6);
    f.book.rest_order(Side::Buy, 140, 3, 0, 3, 7, 9);
    const json bids_only = f.build(all).at("stats");
    EXPECT_EQ(bids_only.at("bid"), json(1.5));
    EXPECT_EQ(bids_only.at("bid_qty"), json(10));
    // Both mid and spread need two sides, so one missing side makes them null instead of falling
    // back on the bid.
    EXPECT_TRUE(bids_only.at("mid").is_null());
    EXPECT_TRUE(bids_only.at("spread").is_null());
    EXPECT_TRUE(bids_only.at("ask").is_null());
}

TEST(SubscriptionDocument, session_stats_come_from_the_counters_in_price_units) {
    DocumentFixture f;
    // Fills of 10 at 100.50 and 30 at 100.00 with price scale 100.
    f.stats.total_volume = 40;
    // The sum is kept in scaled integer prices: 100500 + 300000 = 400500, divided by the volume of
    // 40 is 10012.5, and divided by the scale of 100 is 100.125. The trade count of 2 is the sum
    // of the two counters set below.
    f.stats.sum_price_qty = 10 * 10050 + 30 * 10000;
    f.stats.trades_limit_limit = 1;
    f.stats.trades_market_limit = 1;
    const json stats = f.build({.stats = StatsSpec{{"vwap_session", "day_volume", "n_trades_session"}}}).at("stats");
    EXPECT_EQ(stats.at("vwap_session"), json(100.125));
    EXPECT_EQ(stats.at("day_volume"), json(40));
    EXPECT_EQ(stats.at("n_trades_session"), json(2));
}

TEST(SubscriptionDocument, repeated_stats_field_gives_one_member) {
    DocumentFixture f;
    EXPECT_EQ(f.build({.stats = StatsSpec{{"day_high", "day_high"}}}).at("stats").dump(), R"({"day_high":null})");
}

TEST(SubscriptionDocument, lob_depth_bounds_the_levels_and_is_repeated) {
    DocumentFixture f;
    f.book.rest_order(Side::Buy, 150, 1, 0, 1, 7, 4);
    // Ten ask levels from 1.60 to 1.69 with one order each; adding 10 to the price keeps the ids
    // clear of the bid's id 1.
    for (std::int64_t p = 160; p < 170; ++p) f.book.rest_order(Side::Sell, p, 10 + p, 0, 2, 7, 1);
    const json lob = f.build({.lob = LobSpec{scope::Current{}, 3}}).at("lob");
    // Depth is a limit and not a size: the single bid level is not padded to three, while the asks
    // stop after the best three. The depth member repeats what was asked for, not the number of
    // levels found.
    EXPECT_EQ(lob.at("bid_prices"), json::array({1.5}));
    EXPECT_EQ(lob.at("ask_prices"), json::array({1.6, 1.61, 1.62}));
    EXPECT_EQ(lob.at("depth"), json(3));

    // The largest depth a subscription can ask for reserves nothing extra.
    const json all = f.build({.lob = LobSpec{scope::Current{}, 4294967295u}}).at("lob");
    EXPECT_EQ(all.at("ask_prices").size(), 10u);
    EXPECT_EQ(all.at("depth"), json(4294967295u));
}

}  // namespace
}  // namespace qorv::engine
