/*
 * Checks how the text of a subscription request is turned into a Subscription, and which reply is
 * given when it is refused. Both tables run through accept_subscription_document, which first
 * parses the text and then validates the result; the start of the reply tells which of the two
 * steps failed. Accepted rows are compared as whole values, so defaults that the text leaves out
 * are checked too, and refused rows are compared as whole replies, position included. The last
 * test calls validate_subscription directly to go through the stats field names.
 */
#include "subscription/subscription.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "subscription/commands.hpp"

namespace qorv::engine {
namespace {

// The content is left without any section, which is also what a text without a "content" member
// must give.
Subscription with_frequency(Frequency f) { return Subscription{f, {}}; }

// The frequency is fixed at per_order, so the texts compared with this helper have to say
// per_order too.
Subscription with_content(ContentSpec c) { return Subscription{frequency::PerOrder{}, std::move(c)}; }

// One row of the table: the request as received, and the complete value it must become, including
// the members filled in by default.
struct Accepted {
    std::string text;
    Subscription expected;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Accepted.
// Without it a failing row would be shown as raw bytes instead of its text.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.text; }

class AcceptedSubscription : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedSubscription, reads_and_passes_the_check) {
    auto s = accept_subscription_document(GetParam().text);
    // Stops here on a refusal and prints the reply, since the comparison below dereferences the
    // result and needs a value in it.
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, GetParam().expected);
}

// Left-out members get defaults: a lob without depth gets 10, and intents without subtypes get the
// text "all". The array form may likewise stop early, as in ["cumulative"] for trade_intents.
// Integers are accepted up to the full range of their type, 18446744073709551615 for n and
// 4294967295 for depth. An n or interval of 0 passes in a frequency, although a last_n of 0 is
// refused further down. Repeats are kept as written: the codes 0, 0 give TradeMatch twice, and
// "bid" twice stays twice.
INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedSubscription,
    testing::Values(
        // Frequencies: bare names, one-entry objects, data as object or array.
        Accepted{R"({"frequency": "per_order"})", with_frequency(frequency::PerOrder{})},
        Accepted{R"(["per_batch"])", with_frequency(frequency::PerBatch{})},
        Accepted{R"({"frequency": "per_same_timestamp"})", with_frequency(frequency::PerSameTimestamp{})},
        Accepted{R"({"frequency": {"per_order": null}})", with_frequency(frequency::PerOrder{})},
        Accepted{R"({"frequency": {"per_n_orders": {"n": 0}}})", with_frequency(frequency::PerNOrders{0})},
        Accepted{R"({"frequency": {"per_n_orders": {"zz": [1, {"q": null}], "n": 18446744073709551615}}})",
                 with_frequency(frequency::PerNOrders{18446744073709551615u})},
        Accepted{R"({"frequency": {"per_time_interval": [250]}})", with_frequency(frequency::PerTimeInterval{250})},
        Accepted{" \t\r\n{\"frequency\":{\"per_time_interval\":{\"interval\":0}}}\n ",
                 with_frequency(frequency::PerTimeInterval{0})},
        // Unknown keys at the top level are skipped with whatever they hold.
        Accepted{R"({"extra": {"deep": [[[]]]}, "frequency": "per_order", "v": 2})",
                 with_frequency(frequency::PerOrder{})},
        // Content: defaults, null members, array forms.
        Accepted{R"({"frequency": "per_order", "content": {}})", with_content({})},
        Accepted{R"({"frequency": "per_order", "content": {"lob": null, "stats": null}})", with_content({})},
        Accepted{R"(["per_order", [null, null, null, null, null]])", with_content({})},
        Accepted{R"({"frequency": "per_order", "content": {"lob": {"scope": "current", "x": 1}}})",
                 with_content({.lob = LobSpec{scope::Current{}, 10}})},
        Accepted{R"({"frequency": "per_order", "content": {"lob": ["current", 4294967295]}})",
                 with_content({.lob = LobSpec{scope::Current{}, 4294967295u}})},
        Accepted{R"({"frequency": "per_order", "content": {"lob_delta": {"scope": {"last_n": {"n": 3}}}}})",
                 with_content({.lob_delta = LobDeltaSpec{scope::LastN{3}}})},
        Accepted{R"({"frequency": "per_order", "content": {"trade_intents": ["cumulative"]}})",
                 with_content({.trade_intents = IntentsSpec{scope::Cumulative{}, std::string("all")}})},
        // Filters: a text whatever it says, or a list by name, code or {name: null}.
        Accepted{R"({"frequency": "per_order", "content": {"trade_intents": {"scope": "current", "subtypes": "trade"}}})",
                 with_content({.trade_intents = IntentsSpec{scope::Current{}, std::string("trade")}})},
        Accepted{R"({"frequency": "per_order", "content": {"trade_intents": {"scope": "current", "subtypes": [0, 1]}}})",
                 with_content({.trade_intents = IntentsSpec{scope::Current{},
                                                            std::vector{IntentSubtype::Trade, IntentSubtype::Cancel}}})},
        Accepted{R"({"frequency": "per_order", "content": {"trade_intents": {"scope": "current", "subtypes": []}}})",
                 with_content({.trade_intents = IntentsSpec{scope::Current{}, std::vector<IntentSubtype>{}}})},
        Accepted{R"({"frequency": "per_order", "content": {"trade_records": {"scope": "cumulative",
                     "subtypes": ["market_fail", {"cancel_fail": null}, 0, 0]}}})",
                 with_content({.trade_records = RecordsSpec{
                                   scope::Cumulative{},
                                   std::vector{RecordSubtype::MarketFail, RecordSubtype::CancelFail,
                                               RecordSubtype::TradeMatch, RecordSubtype::TradeMatch}}})},
        Accepted{R"({"frequency": "per_order", "content": {"stats": {"fields": ["bid", "bid", "vwap_session"]}}})",
                 with_content({.stats = StatsSpec{{"bid", "bid", "vwap_session"}}})}));

// The reply is the entire error text with its opening words and, for parse failures, the line and
// column, so any change in wording or position makes a row fail.
struct Refused {
    std::string text;
    std::string reply;
};
// Cut to 120 characters because the deep_nesting row is more than 100000 characters long and would
// flood the test output.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.text.substr(0, 120); }

class RefusedSubscription : public testing::TestWithParam<Refused> {};

TEST_P(RefusedSubscription, answers_with_the_exact_reply_text) {
    auto s = accept_subscription_document(GetParam().text);
    // The error may only be read when there is no value, so an unexpected success has to stop the
    // test here.
    ASSERT_FALSE(s) << "accepted: " << GetParam().text;
    EXPECT_EQ(s.error(), GetParam().reply);
}

// The text before the brackets is 32 characters long and the refusal is expected at column 159,
// which is the 127th bracket. Together with the outer object that makes 128 open levels. The
// brackets sit under an unknown key, so the limit has to hold for skipped values as well, and the
// parser stops there without going through the remaining brackets.
const std::string deep_nesting = R"({"frequency": "per_order", "x": )" + std::string(100000, '[');

// Columns count from 1 and usually point at the last character read: in {"frequency": "on_demand"}
// the name ends at column 25. Empty text gives column 0. A line break starts the count again, so
// in the "bogus" row the 20 spaces of indentation inside the raw string are part of the input: 20
// plus the 31 characters up to the first closing brace give column 51, and indenting that line
// differently breaks the row. The number 4294967296 is one more than a u32 can hold.
INSTANTIATE_TEST_SUITE_P(
    ParseFailures, RefusedSubscription,
    testing::Values(
        Refused{R"({"frequency": "per_n_orders"})",
                "Subscription parse failed: invalid type: unit variant, expected struct variant at line 1 column 29"},
        Refused{R"({"frequency": {"per_n_orders": {}}})",
                "Subscription parse failed: missing field `n` at line 1 column 33"},
        Refused{R"({"frequency": {"per_order": {}}})",
                "Subscription parse failed: invalid type: map, expected unit at line 1 column 28"},
        Refused{R"({"content": {}})", "Subscription parse failed: missing field `frequency` at line 1 column 15"},
        Refused{R"({"frequency": "per_order", "content": null})",
                "Subscription parse failed: invalid type: null, expected struct ContentSpec at line 1 column 42"},
        Refused{R"({"frequency": "per_order", "frequency": "per_batch"})",
                "Subscription parse failed: duplicate field `frequency` at line 1 column 38"},
        Refused{R"({"frequency": {"per_n_orders": {"n": 1, "n": 2}}})",
                "Subscription parse failed: duplicate field `n` at line 1 column 43"},
        Refused{R"({"frequency": "per_order"} x)", "Subscription parse failed: trailing characters at line 1 column 28"},
        Refused{R"({"frequency": "per_order"}})", "Subscription parse failed: trailing characters at line 1 column 27"},
        Refused{"", "Subscription parse failed: EOF while parsing a value at line 1 column 0"},
        Refused{"  \n ", "Subscription parse failed: EOF while parsing a value at line 2 column 1"},
        Refused{R"({"frequency": "on_demand"})",
                "Subscription parse failed: unknown variant `on_demand`, expected one of `per_order`, `per_batch`, "
                "`per_n_orders`, `per_time_interval`, `per_same_timestamp` at line 1 column 25"},
        Refused{R"({"frequency": {"per_interval": {"interval": 5}}})",
                "Subscription parse failed: unknown variant `per_interval`, expected one of `per_order`, `per_batch`, "
                "`per_n_orders`, `per_time_interval`, `per_same_timestamp` at line 1 column 29"},
        Refused{R"({"frequency": "per_order", "content": {"lob": {"scope": "latest"}}})",
                "Subscription parse failed: unknown variant `latest`, expected one of `current`, `cumulative`, "
                "`last_n` at line 1 column 64"},
        Refused{R"({"frequency": "per_order", "content": {"lob_delta": {"scope": "last_n"}}})",
                "Subscription parse failed: invalid type: unit variant, expected struct variant at line 1 column 71"},
        Refused{R"({"frequency": null})", "Subscription parse failed: expected value at line 1 column 15"},
        Refused{R"({"frequency": {"per_order": null, "per_batch": null}})",
                "Subscription parse failed: expected value at line 1 column 32"},
        Refused{R"(["per_order", [null, null, null, null]])",
                "Subscription parse failed: invalid length 4, expected struct ContentSpec with 5 elements at line 1 "
                "column 38"},
        Refused{R"([])",
                "Subscription parse failed: invalid length 0, expected struct Subscription with 2 elements at line 1 "
                "column 2"},
        Refused{R"({"frequency": "per_order", "content": {"lob": []}})",
                "Subscription parse failed: invalid length 0, expected struct LobSpec with 2 elements at line 1 "
                "column 48"},
        Refused{R"({"frequency": {"per_n_orders": []}})",
                "Subscription parse failed: invalid length 0, expected struct variant Frequency::PerNOrders with 1 "
                "element at line 1 column 33"},
        Refused{R"({"frequency": "per_order", "content": {"stats": "bid"}})",
                "Subscription parse failed: invalid type: string \"bid\", expected struct StatsSpec at line 1 "
                "column 53"},
        Refused{R"({"frequency": {"per_n_orders": {"n": -1}}})",
                "Subscription parse failed: invalid value: integer `-1`, expected u64 at line 1 column 39"},
        Refused{R"({"frequency": {"per_n_orders": {"n": 2.5}}})",
                "Subscription parse failed: invalid type: floating point `2.5`, expected u64 at line 1 column 40"},
        Refused{R"({"frequency": "per_order", "content": {"lob": {"scope": "current", "depth": 4294967296}}})",
                "Subscription parse failed: invalid value: integer `4294967296`, expected u32 at line 1 column 86"},
        Refused{R"({"frequency": "per_order", "content": {"trade_intents": {"scope": "current",
                    "subtypes": ["trade", "bogus"]}}})",
                "Subscription parse failed: data did not match any variant of untagged enum IntentSubtypeFilter at "
                "line 2 column 51"},
        Refused{R"({"frequency": "per_order", "content": {"trade_intents": {"scope": "current", "subtypes": null}}})",
                "Subscription parse failed: data did not match any variant of untagged enum IntentSubtypeFilter at "
                "line 1 column 94"},
        Refused{R"({"frequency": "per_order", "content": {"trade_intents": {"scope": "current", "subtypes": [2]}}})",
                "Subscription parse failed: data did not match any variant of untagged enum IntentSubtypeFilter at "
                "line 1 column 93"},
        Refused{R"({"frequency": "per_order", "content": {"trade_records": {"scope": "current", "subtypes": ["cancel"]}}})",
                "Subscription parse failed: data did not match any variant of untagged enum RecordSubtypeFilter at "
                "line 1 column 100"},
        Refused{deep_nesting, "Subscription parse failed: recursion limit exceeded at line 1 column 159"}));

// These texts all parse, so the reply comes from the second step and carries no position. Only the
// first problem found is reported: of "BID" and "nope" the reply names just "BID", which also
// shows that names are matched with their case. The row with last_n set to 0 in two sections gets
// a single reply that does not say which section it is about. That row also writes n once as an
// object member and once in array form, and both spellings reach the check.
INSTANTIATE_TEST_SUITE_P(
    ValidationFailures, RefusedSubscription,
    testing::Values(
        Refused{R"({"frequency": "per_order", "content": {"lob": {"scope": "current", "depth": 0}}})",
                "Subscription validation failed: lob.depth must be >= 1"},
        Refused{R"({"frequency": "per_order", "content": {"lob": {"scope": "cumulative"}}})",
                "Subscription validation failed: lob scope must be \"current\" in v1; use lob_delta for historical "
                "states"},
        // The scope is checked before the depth, and the lob before stats.
        Refused{R"({"frequency": "per_order", "content": {"lob": {"scope": {"last_n": {"n": 0}}, "depth": 0},
                    "stats": {"fields": []}}})",
                "Subscription validation failed: lob scope must be \"current\" in v1; use lob_delta for historical "
                "states"},
        Refused{R"({"frequency": "per_order", "content": {"lob_delta": {"scope": {"last_n": {"n": 0}}},
                    "trade_records": {"scope": {"last_n": [0]}}}})",
                "Subscription validation failed: last_n.n must be >= 1"},
        Refused{R"({"frequency": "per_order", "content": {"stats": {"fields": []}}})",
                "Subscription validation failed: stats.fields must not be empty"},
        Refused{R"({"frequency": "per_order", "content": {"stats": {"fields": ["bid", "BID", "nope"]}}})",
                "Subscription validation failed: unknown stats field: BID"}));

TEST(ValidateSubscription, every_known_stats_field_passes_and_near_misses_fail) {
    // The same twelve names are requested in stats_are_null_where_undefined in document_test.cpp,
    // so a new field should be added in both places.
    for (const char* name : {"bid", "ask", "mid", "last", "spread", "bid_qty", "ask_qty", "day_low", "day_high",
                             "day_volume", "vwap_session", "n_trades_session"}) {
        EXPECT_TRUE(validate_subscription(with_content({.stats = StatsSpec{{name}}}))) << name;
    }
    // Names must match in full: another case, a trailing space or just the beginning of
    // vwap_session is not accepted, and nothing is trimmed or completed.
    for (const char* name : {"", "Bid", "bid ", "vwap"}) {
        auto v = validate_subscription(with_content({.stats = StatsSpec{{name}}}));
        ASSERT_FALSE(v) << name;
        // Here the text comes straight from the validation error, so it lacks the "Subscription
        // validation failed: " that accept_subscription_document puts in front of it.
        EXPECT_EQ(subscription_error_text(v.error()), std::string("unknown stats field: ") + name);
    }
}

}  // namespace
}  // namespace qorv::engine
