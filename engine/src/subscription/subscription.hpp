#pragma once
// The feedback subscription: how often a subscription feedback document is
// built (`Frequency`) and which sections it carries (`ContentSpec`), read
// from the JSON text of SetSubscription and checked before the engine keeps
// it. A subscription is only ever read, never written back as JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace qorv::engine {

// ---- frequency ---------------------------------------------------------------

namespace frequency {
struct PerOrder {
    bool operator==(const PerOrder&) const = default;
};
struct PerBatch {
    bool operator==(const PerBatch&) const = default;
};
struct PerNOrders {
    std::uint64_t n = 0;  // orders per document
    bool operator==(const PerNOrders&) const = default;
};
struct PerTimeInterval {
    std::uint64_t interval = 0;  // engine-clock milliseconds
    bool operator==(const PerTimeInterval&) const = default;
};
struct PerSameTimestamp {
    bool operator==(const PerSameTimestamp&) const = default;
};
}  // namespace frequency

using Frequency = std::variant<frequency::PerOrder, frequency::PerBatch, frequency::PerNOrders,
                               frequency::PerTimeInterval, frequency::PerSameTimestamp>;

// ---- scope -------------------------------------------------------------------

namespace scope {
struct Current {
    bool operator==(const Current&) const = default;
};
struct Cumulative {
    bool operator==(const Cumulative&) const = default;
};
struct LastN {
    std::uint64_t n = 0;  // items of the section
    bool operator==(const LastN&) const = default;
};
}  // namespace scope

using Scope = std::variant<scope::Current, scope::Cumulative, scope::LastN>;

// ---- subtype filters ---------------------------------------------------------

enum class IntentSubtype : std::uint8_t { Trade = 0, Cancel = 1 };
std::string_view intent_subtype_name(IntentSubtype subtype) noexcept;
std::optional<IntentSubtype> parse_intent_subtype(std::string_view name) noexcept;

enum class RecordSubtype : std::uint8_t { TradeMatch = 0, CancelSuccess = 1, CancelFail = 2, MarketFail = 3 };
std::string_view record_subtype_name(RecordSubtype subtype) noexcept;
std::optional<RecordSubtype> parse_record_subtype(std::string_view name) noexcept;

// A text (kept exactly as written; whatever it says, it selects every
// subtype) or a list of subtypes in the client's order.
using IntentSubtypeFilter = std::variant<std::string, std::vector<IntentSubtype>>;
using RecordSubtypeFilter = std::variant<std::string, std::vector<RecordSubtype>>;

// ---- content -----------------------------------------------------------------

struct LobSpec {
    Scope scope{};
    // Levels per side. Taken as a bound, never as a size: 4294967295 is a
    // valid request on a book of three levels.
    std::uint32_t depth = 10;
    bool operator==(const LobSpec&) const = default;
};

struct LobDeltaSpec {
    Scope scope{};
    bool operator==(const LobDeltaSpec&) const = default;
};

struct IntentsSpec {
    Scope scope{};
    IntentSubtypeFilter subtypes = std::string("all");
    bool operator==(const IntentsSpec&) const = default;
};

struct RecordsSpec {
    Scope scope{};
    RecordSubtypeFilter subtypes = std::string("all");
    bool operator==(const RecordsSpec&) const = default;
};

struct StatsSpec {
    std::vector<std::string> fields{};  // client's order, repeats kept
    bool operator==(const StatsSpec&) const = default;
};

// Every member optional; an absent member means the document has no such
// section.
struct ContentSpec {
    std::optional<LobSpec> lob{};
    std::optional<LobDeltaSpec> lob_delta{};
    std::optional<IntentsSpec> trade_intents{};
    std::optional<RecordsSpec> trade_records{};
    std::optional<StatsSpec> stats{};
    bool operator==(const ContentSpec&) const = default;
};

struct Subscription {
    Frequency frequency{};
    ContentSpec content{};
    bool operator==(const Subscription&) const = default;
};

// ---- reading and checking ----------------------------------------------------

// Reads the whole text as one subscription document (white space may
// surround it). The error is the JSON reader's one-line message with its
// line and column.
Result<Subscription> parse_subscription(std::string_view text);

enum class SubscriptionErrorKind : std::uint8_t {
    LobScopeNotCurrent,
    StatsFieldsEmpty,
    UnknownStatsField,
    LobDepthZero,
    LastNZero,
};

struct SubscriptionError {
    SubscriptionErrorKind kind = SubscriptionErrorKind::LobScopeNotCurrent;
    std::string field;  // the offending stats field name, for UnknownStatsField
    bool operator==(const SubscriptionError&) const = default;
};

// The text that follows "Subscription validation failed: ".
std::string subscription_error_text(const SubscriptionError& error);

// The first rule the subscription breaks, if any.
Result<void, SubscriptionError> validate_subscription(const Subscription& subscription);

// True for the twelve names a stats section can report (exact, case-sensitive).
bool is_known_stats_field(std::string_view name) noexcept;

}  // namespace qorv::engine
