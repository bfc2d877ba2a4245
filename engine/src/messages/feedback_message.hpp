#pragma once
// The typed feedback the engine publishes to traders, the records nested in
// it, and its MessagePack encoder (a map keyed by member name, every member
// written, nil for an absent optional one).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/order_book.hpp"
#include "messages/order_message.hpp"
#include "persistence/rows.hpp"

namespace qorv::engine {

enum class RemovalReason : std::uint8_t { Filled = 0, Cancelled = 1, MarketFailed = 2, SessionEnd = 3 };
std::string_view removal_reason_name(RemovalReason reason) noexcept;

// One change to the book, as book deltas carry it.
namespace change {
struct Add {
    Side side = Side::Buy;
    double price = 0.0;
    std::uint64_t quantity = 0;
    std::uint64_t order_id = 0;
    bool operator==(const Add&) const = default;
};
struct Remove {
    Side side = Side::Buy;
    double price = 0.0;
    std::uint64_t quantity = 0;
    std::uint64_t order_id = 0;
    RemovalReason reason = RemovalReason::Filled;
    bool operator==(const Remove&) const = default;
};
struct Modify {
    Side side = Side::Buy;
    double price = 0.0;
    std::int64_t quantity_delta = 0;
    std::uint64_t order_id = 0;
    bool operator==(const Modify&) const = default;
};
}  // namespace change

using LobChange = std::variant<change::Add, change::Remove, change::Modify>;

struct LobDelta {
    std::uint16_t stock_id = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::vector<LobChange> changes;
    bool operator==(const LobDelta&) const = default;
};

// The engine's cumulative statistics; the engine keeps its counters in this
// very record and feedback sends a copy.
struct FeedbackStats {
    std::uint64_t trades_limit_limit = 0;
    std::uint64_t trades_limit_market = 0;
    std::uint64_t trades_market_limit = 0;
    std::uint64_t cancels_success = 0;
    std::uint64_t cancels_failed = 0;
    std::uint64_t market_orders_failed = 0;
    std::uint64_t aggressor_buy = 0;
    std::uint64_t aggressor_sell = 0;
    std::uint64_t total_volume = 0;
    std::uint64_t total_orders_processed = 0;
    std::uint64_t sum_price_qty = 0;  // in ticks, not price units
    bool operator==(const FeedbackStats&) const = default;
};

// Reason codes: 1 late at a phase change, 2 refused by a Reject rule,
// 3 refused because cancels are forbidden.
struct Rejection {
    std::uint64_t order_id = 0;
    std::uint32_t trader_id = 0;
    std::uint8_t reason = 0;
    std::uint64_t original_timestamp = 0;
    std::uint64_t rejected_at = 0;
    bool operator==(const Rejection&) const = default;
};

// The call auction's current clearing estimate.
struct Indicative {
    std::uint16_t stock_id = 0;
    std::uint64_t timestamp = 0;
    std::optional<double> indicative_price;
    std::uint64_t indicative_volume = 0;
    std::uint64_t pool_order_count = 0;
    bool operator==(const Indicative&) const = default;
};

struct FeedbackMessage {
    std::uint16_t stock_id = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::optional<LobSnapshot> lob_snapshot;
    std::optional<LobDelta> lob_delta;
    std::optional<std::vector<TradeRecordRow>> trades;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::optional<FeedbackStats> stats;
    std::optional<std::vector<Rejection>> rejections;
    std::optional<Indicative> indicative;
};

// A capped pending list that may have turned into a ring, oldest entry
// first: `first`, then `second`.
template <class T>
struct RingView {
    std::span<const T> first;
    std::span<const T> second;
    std::size_t size() const noexcept { return first.size() + second.size(); }
};

// Where each member of one feedback message comes from, read in place: the
// engine encodes straight from its book and pending lists, so a message costs
// no copies and no allocation once the output buffer has grown.
struct FeedbackParts {
    std::uint16_t stock_id = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t sequence = 0;
    // lob_snapshot: the record when set; else, with a book, its best
    // `book_depth` levels per side stamped with the book's stock id and the
    // message's timestamp and sequence; else nil.
    const LobSnapshot* snapshot = nullptr;
    const OrderBook* book = nullptr;
    std::uint64_t book_depth = 0;
    // The book's levels laid out flat, when they are current (BookDepth):
    // a reader in the engine's process may copy the best levels from here.
    // The encoder reads the book.
    const BookLevels* book_levels = nullptr;
    // lob_delta: the record when set; else `changes` stamped with the
    // message's ids when set; else nil.
    const LobDelta* delta = nullptr;
    const std::vector<LobChange>* changes = nullptr;
    std::optional<RingView<TradeRecordRow>> trades;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    const FeedbackStats* stats = nullptr;
    std::optional<RingView<Rejection>> rejections;
    const Indicative* indicative = nullptr;
};

// Writes the message's MessagePack bytes into `storage` from offset `at`
// (at most its size) and returns where they end. The vector grows when the
// message needs it and is never shrunk, so a caller that writes every message
// into the same vector from offset 0 pays for no allocation or zero-fill once
// it has grown. Writing into memory cannot fail.
std::size_t write_feedback(const FeedbackParts& parts, std::vector<std::uint8_t>& storage, std::size_t at);
// The same bytes for a message held as a record, appended to `out`.
void encode_feedback_message(const FeedbackMessage& message, std::vector<std::uint8_t>& out);

// The nested records that the monitoring update carries too, in the same form;
// each appends one map.
void encode_lob_snapshot(const LobSnapshot& snapshot, std::vector<std::uint8_t>& out);
void encode_indicative(const Indicative& indicative, std::vector<std::uint8_t>& out);

}  // namespace qorv::engine
