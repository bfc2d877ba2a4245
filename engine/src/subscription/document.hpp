#pragma once
// The subscription feedback document: a JSON object whose sections the
// subscription's ContentSpec chooses, built from the book, the statistics and
// the content buffered since the previous document.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/order_book.hpp"
#include "messages/feedback_message.hpp"
#include "persistence/rows.hpp"
#include "subscription/state.hpp"
#include "subscription/subscription.hpp"

namespace qorv::engine {

// Everything a document is built from; all read only.
struct SubscriptionDocumentInputs {
    const ContentSpec& content;
    const SubscriptionBuffers& buffers;
    const OrderBook& book;
    std::optional<double> last_trade_price;  // price units
    const FeedbackStats& stats;              // since construction or the last Reset
    std::uint32_t price_scale = 1;
    std::uint16_t stock_id = 0;
    std::uint64_t timestamp = 0;  // engine microseconds
    std::uint64_t sequence_first = 0;
    std::uint64_t sequence_last = 0;
};

// Builds one document. Changes nothing and empties nothing; cannot fail.
// Members come out in byte order of their keys (the JSON object keeps them
// sorted); a non-finite number is written as null.
nlohmann::json build_subscription_feedback(const SubscriptionDocumentInputs& inputs);

// Appends the intent's item to `items` when `filter` selects it.
void write_trade_intent_item(nlohmann::json& items, const TradeIntentRow& row, const IntentSubtypeFilter& filter);

// Appends the record's item to `items` when its sequence is selected (at
// least `lowest_selected_sequence`; every scope selects the sequences from
// some value up to the highest) and `filter` selects its result code.
void write_trade_record_item(nlohmann::json& items, const TradeRecordRow& row, const RecordSubtypeFilter& filter,
                             std::uint64_t lowest_selected_sequence);

}  // namespace qorv::engine
