/*
 * Checks the JSON documents that answer GetStatus and GetConfig, both as values and as the
 * MessagePack bytes they travel in. A test builds a TestEngine and changes its state through
 * orders, commands or direct writes. It then sends the query command and reads the reply recorded
 * in t.io->responses, or calls status_document or config_document directly. Wire checks encode the
 * reply and compare its hex text with bytes spelled out by the builder below.
 */
#include "engine/status_documents.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/control.hpp"
#include "fake_io.hpp"
#include "messages/command_response.hpp"

namespace qorv::engine {
namespace {

using nlohmann::json;
using testing::limit_order;
using testing::process;
using testing::TestEngine;
using testing::tick_config;

// Expected MessagePack bytes written out by hand: raw bytes, and strings
// behind their fixstr header (every key and text here is under 32 bytes).
class Bytes {
public:
    // Both builder calls return the object itself, so they chain in wire order. The chain ends in
    // a reference to a temporary, so the tests copy it into a named Bytes within the same
    // statement.
    Bytes& raw(std::initializer_list<std::uint8_t> b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    Bytes& str(std::string_view s) {
        // A fixstr header has five bits for the length: 31 gives 0xbf, while 32 would give 0xc0,
        // the marker for nil. The check is non-fatal, so the bytes are still appended.
        EXPECT_LT(s.size(), 32u) << s;
        bytes_.push_back(static_cast<std::uint8_t>(0xa0 + s.size()));
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Space-separated hex, so that a mismatch shows where the bytes part.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// A failed encoding records the error text and yields an empty string, which then differs from the
// expected hex, so an empty result is never dereferenced.
std::string encoded(const CommandResponse& response) {
    auto bytes = encode_command_response(response);
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
    return bytes ? hex(*bytes) : "";
}

// Two bid levels and one ask level.
void fill_book(Engine& engine) {
    // The bids at 100 and 99 stay below the ask at 101, so nothing trades and all three orders
    // rest. Ids 1 to 3 are now taken; tests that add an order go on from 4.
    process(engine, limit_order(1, Side::Buy, 100.00, 10));
    process(engine, limit_order(2, Side::Buy, 99.00, 5));
    process(engine, limit_order(3, Side::Sell, 101.00, 5));
}

// Takes the newest reply and unwraps the document of a Status or Config. Another kind of reply
// adds a failure and gives a null json, which equals no expected object.
json last_document(const TestEngine& t) {
    // ASSERT macros return void and cannot be used in a function with a result, so the failure is
    // recorded here and the next line returns before back() would touch an empty vector.
    EXPECT_FALSE(t.io->responses.empty());
    if (t.io->responses.empty()) return nullptr;
    const CommandResponse& r = t.io->responses.back();
    if (const auto* status = std::get_if<response::Status>(&r)) return status->document;
    if (const auto* config = std::get_if<response::Config>(&r)) return config->document;
    ADD_FAILURE() << "the reply carries no document";
    return nullptr;
}

// ---- legacy content names --------------------------------------------------

TEST(LegacyContentNames, lists_the_flags_that_are_on_in_their_fixed_order) {
    struct Row {
        bool full_lob, lob_delta, trades, best_prices, stats;
        std::vector<std::string_view> names;
    };
    const Row rows[] = {
        {false, false, false, false, false, {}},
        {true, true, true, true, true, {"full_lob", "lob_delta", "trades", "best_prices", "stats"}},
        {true, false, false, false, true, {"full_lob", "stats"}},
        {false, true, false, true, false, {"lob_delta", "best_prices"}},
        {false, false, true, false, false, {"trades"}},
    };
    for (const Row& row : rows) {
        FeedbackSettings feedback;
        feedback.full_lob = row.full_lob;
        feedback.lob_delta = row.lob_delta;
        feedback.trades = row.trades;
        feedback.best_prices = row.best_prices;
        feedback.stats = row.stats;
        EXPECT_EQ(legacy_content_names(feedback), row.names);
    }
}

// ---- GetStatus ----------------------------------------------------------------

TEST(StatusDocument, reports_book_levels_state_mode_and_totals) {
    TestEngine t;
    fill_book(t.engine);
    process(t.engine, limit_order(4, Side::Buy, 101.00, 5));  // takes the only ask level
    t.engine.life_state = LifeState::Running;

    handle_control_command(t.engine, cmd::GetStatus{});
    // The bid of 5 at 101 meets the ask of 5 exactly: one trade, no ask level left, and nothing of
    // the bid rests, so the two earlier bid levels remain. The order total is read from the engine
    // instead of being fixed here; the check that it is above zero keeps two zeros from passing as
    // a match.
    const json expected = {
        {"book_ask_levels", 0u},
        {"book_bid_levels", 2u},
        {"engine_state", "Running"},
        {"mode", "Tick"},
        {"monitor_enabled", true},
        {"total_orders", t.engine.stats.total_orders_processed},
        {"total_trades", 1u},
    };
    EXPECT_EQ(last_document(t), expected);
    EXPECT_GT(t.engine.stats.total_orders_processed, 0u);
}

TEST(StatusDocument, after_reset_counts_zero_and_keeps_the_life_state) {
    TestEngine t;
    fill_book(t.engine);
    // Takes 2 of the 5 offered at 101, so a trade is counted and levels remain on both sides.
    // Without that, the zeros expected after the reset would prove little.
    process(t.engine, limit_order(4, Side::Buy, 101.00, 2));
    t.engine.life_state = LifeState::Paused;

    handle_control_command(t.engine, cmd::Reset{});
    handle_control_command(t.engine, cmd::GetStatus{});
    const json document = last_document(t);
    EXPECT_EQ(document["total_orders"], 0u);
    EXPECT_EQ(document["total_trades"], 0u);
    EXPECT_EQ(document["book_bid_levels"], 0u);
    EXPECT_EQ(document["book_ask_levels"], 0u);
    EXPECT_EQ(document["engine_state"], "Paused");
}

TEST(StatusDocument, writes_every_life_state_and_mode_by_its_fixed_name) {
    const std::pair<LifeState, const char*> states[] = {
        {LifeState::Stopped, "Stopped"}, {LifeState::Running, "Running"}, {LifeState::Paused, "Paused"}};
    for (const auto& [state, text] : states) {
        TestEngine t;
        t.engine.life_state = state;
        EXPECT_EQ(status_document(t.engine)["engine_state"], text);
    }
    const std::pair<EngineMode, const char*> modes[] = {{EngineMode::Tick, "Tick"}, {EngineMode::Schedule, "Schedule"}};
    for (const auto& [mode, text] : modes) {
        TestEngine t;
        t.engine.mode = mode;
        EXPECT_EQ(status_document(t.engine)["mode"], text);
    }
}

TEST(StatusDocument, travels_with_its_keys_in_byte_order_and_unsigned_counts) {
    TestEngine t;
    fill_book(t.engine);
    t.engine.life_state = LifeState::Paused;
    // Written after the book is filled, because processing orders raises the order count. Both
    // values need wider integer forms: 200 is above the one-byte limit of 127 and becomes cc c8;
    // 70000 is 0x11170, above 65535, and becomes ce 00 01 11 70.
    t.engine.stats.total_orders_processed = 200;
    t.engine.total_trades = 70000;

    handle_control_command(t.engine, cmd::GetStatus{});
    ASSERT_EQ(t.io->responses.size(), 1u);
    // 0x81 opens a map of one entry, named after the reply, and 0x87 the document's seven entries.
    // Small counts are their own byte, and c3 is true.
    const Bytes expected = Bytes()
                               .raw({0x81})
                               .str("Status")
                               .raw({0x87})
                               .str("book_ask_levels").raw({0x01})
                               .str("book_bid_levels").raw({0x02})
                               .str("engine_state").str("Paused")
                               .str("mode").str("Tick")
                               .str("monitor_enabled").raw({0xc3})
                               .str("total_orders").raw({0xcc, 0xc8})
                               .str("total_trades").raw({0xce, 0x00, 0x01, 0x11, 0x70});
    EXPECT_EQ(encoded(t.io->responses[0]), hex(expected.bytes()));
}

// ---- GetConfig ----------------------------------------------------------------

TEST(ConfigDocument, reflects_the_settings_that_commands_changed) {
    Config config = tick_config();
    // Starts switched on so that turning off "order_history" below has a visible effect: that name
    // controls the trade_intents setting, which must end up false.
    config.persistence.trade_intents.enabled = true;
    TestEngine t(config);
    for (ControlCommand command : std::vector<ControlCommand>{
             cmd::SetFeedbackContent{{"stats", "full_lob", "foo"}},
             cmd::SetPersistence{"order_history", false},
             cmd::SetPersistence{"trade_records", true},
             cmd::SetMonitorInterval{3},
             cmd::SetFeedbackFreq{"Per_Interval"},
             cmd::SetLobDepth{7},
             cmd::SetMonitorEnabled{false},
             cmd::SetPriceMode{"AGGRESSIVE"},
         }) {
        handle_control_command(t.engine, std::move(command));
    }

    handle_control_command(t.engine, cmd::GetConfig{});
    // Several settings come back in another form than they were sent: the unknown "foo" is dropped
    // and the names take their fixed order, an interval of 3 is reported as 10, and "Per_Interval"
    // and "AGGRESSIVE" are matched despite their case. Turning on trade_records leaves the overall
    // enabled flag false.
    const json expected = {
        {"feedback_content", json::array({"full_lob", "stats"})},
        {"feedback_frequency", "per_interval"},
        {"lob_depth", 7u},
        {"monitor_enabled", false},
        {"monitor_publish_interval_ms", 10u},
        {"persistence", {{"enabled", false}, {"lob_snapshots", false}, {"trade_intents", false}, {"trade_records", true}}},
        {"price_mode", "Aggressive"},
    };
    EXPECT_EQ(last_document(t), expected);
}

TEST(ConfigDocument, writes_every_price_mode_and_frequency_by_its_fixed_name) {
    const std::pair<PriceMode, const char*> modes[] = {
        {PriceMode::Passive, "Passive"}, {PriceMode::Midpoint, "Midpoint"}, {PriceMode::Aggressive, "Aggressive"}};
    for (const auto& [mode, text] : modes) {
        TestEngine t;
        t.engine.matching.price_mode = mode;
        EXPECT_EQ(config_document(t.engine)["price_mode"], text);
    }
    const std::pair<LegacyFrequency, const char*> frequencies[] = {
        {LegacyFrequency::PerOrder, "per_order"},       {LegacyFrequency::PerBatch, "per_batch"},
        {LegacyFrequency::PerNOrders, "per_n_orders"},  {LegacyFrequency::PerInterval, "per_interval"},
        {LegacyFrequency::OnDemand, "on_demand"},       {LegacyFrequency::PerSameTimestamp, "per_same_timestamp"},
    };
    for (const auto& [frequency, text] : frequencies) {
        TestEngine t;
        t.engine.feedback.frequency = frequency;
        EXPECT_EQ(config_document(t.engine)["feedback_frequency"], text);
    }
}

TEST(ConfigDocument, travels_with_its_keys_in_byte_order_and_the_persistence_object_nested) {
    Config config = tick_config();
    config.feedback.frequency = LegacyFrequency::PerNOrders;
    // Stats is listed first here, yet the bytes expected below have full_lob first: the order of
    // the configured flags does not reach the document.
    config.feedback.content = {LegacyContentFlag::Stats, LegacyContentFlag::FullLob};
    config.feedback.lob_depth = 300;
    config.monitor.enabled = false;
    config.monitor.publish_interval_ms = 10;
    config.persistence.enabled = true;
    config.persistence.trade_intents.enabled = true;
    config.matching.price_mode = PriceMode::Midpoint;
    TestEngine t(config);

    handle_control_command(t.engine, cmd::GetConfig{});
    ASSERT_EQ(t.io->responses.size(), 1u);
    // 300 is 0x012c and takes the uint16 form cd 01 2c, while 10 fits in a single byte. 0x92
    // announces two content names and 0x84 the four persistence entries, which sit in place before
    // price_mode with their own keys in byte order.
    const Bytes expected = Bytes()
                               .raw({0x81})
                               .str("Config")
                               .raw({0x87})
                               .str("feedback_content").raw({0x92}).str("full_lob").str("stats")
                               .str("feedback_frequency").str("per_n_orders")
                               .str("lob_depth").raw({0xcd, 0x01, 0x2c})
                               .str("monitor_enabled").raw({0xc2})
                               .str("monitor_publish_interval_ms").raw({0x0a})
                               .str("persistence").raw({0x84})
                               .str("enabled").raw({0xc3})
                               .str("lob_snapshots").raw({0xc2})
                               .str("trade_intents").raw({0xc3})
                               .str("trade_records").raw({0xc2})
                               .str("price_mode").str("Midpoint");
    EXPECT_EQ(encoded(t.io->responses[0]), hex(expected.bytes()));
}

TEST(ConfigDocument, without_content_flags_writes_an_empty_array) {
    TestEngine t;
    const json document = config_document(t.engine);
    EXPECT_EQ(document["feedback_content"], json::array());
    const auto bytes = encode_command_response(response::Config{document});
    ASSERT_TRUE(bytes);
    // fixmap of 7, then "feedback_content" and its empty array.
    const Bytes prefix = Bytes().raw({0x81}).str("Config").raw({0x87}).str("feedback_content").raw({0x90});
    // Must hold before the slice below, whose end would otherwise pass the end of the buffer.
    // feedback_content sorts before the other six keys, so this prefix does not depend on their
    // values.
    ASSERT_GE(bytes->size(), prefix.bytes().size());
    EXPECT_EQ(hex(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(
                                                                                 prefix.bytes().size()))),
              hex(prefix.bytes()));
}

}  // namespace
}  // namespace qorv::engine
