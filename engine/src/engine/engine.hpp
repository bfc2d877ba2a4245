#pragma once
// The engine's whole state in one value, its engine-level enumerations and
// its construction. One thread owns the Engine for the life of the program;
// nothing in it is locked or shared, and it meets the outside world only
// through its EngineIo.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/platform.hpp"
#include "common/rate_gate.hpp"
#include "common/result.hpp"
#include "call_auction.hpp"
#include "config/config.hpp"
#include "engine/book_depth.hpp"
#include "engine/engine_io.hpp"
#include "engine/matching.hpp"
#include "engine/monitoring.hpp"
#include "engine/order_book.hpp"
#include "messages/feedback_message.hpp"
#include "messages/order_message.hpp"
#include "persistence/persistence.hpp"
#include "persistence/rows.hpp"
#include "subscription/state.hpp"

namespace qorv::engine {

// ---- engine-level enumerations -------------------------------------------
// `*_name` gives the UpperCamelCase variant name used by status documents and
// monitoring; `parse_*` reads exactly that name.

enum class LifeState : std::uint8_t { Stopped = 0, Running = 1, Paused = 2 };
std::string_view life_state_name(LifeState state) noexcept;
std::optional<LifeState> parse_life_state(std::string_view text) noexcept;

enum class SessionPhase : std::uint8_t {
    Closed = 0,
    CallCollectSilent = 1,
    CallCollectDisplay = 2,
    CallMatch = 3,
    QueueOnly = 4,
    Continuous = 5,
};
std::string_view session_phase_name(SessionPhase phase) noexcept;
std::optional<SessionPhase> parse_session_phase(std::string_view text) noexcept;

// Texts are the snake_case forms ("market_closed").
enum class RejectReason : std::uint8_t {
    MarketClosed = 0,
    LunchBreak = 1,
    CircuitBreaker = 2,
    Halted = 3,
    LateOrder = 4,
    CancelForbidden = 5,
};
std::string_view reject_reason_text(RejectReason reason) noexcept;
std::optional<RejectReason> parse_reject_reason(std::string_view text) noexcept;

// ---- trading rule ----------------------------------------------------------
// What the run loop does with every incoming order. The variant index is the
// rule code that persisted rows carry (Continuous 0 ... Reject 3).

namespace rule {
struct Continuous {
    bool operator==(const Continuous&) const = default;
};
struct PoolCollect {
    bool publish_indicative = false;
    bool allow_cancel = false;
    bool operator==(const PoolCollect&) const = default;
};
struct PoolMatch {
    bool operator==(const PoolMatch&) const = default;
};
struct Reject {
    RejectReason reason = RejectReason::MarketClosed;
    bool operator==(const Reject&) const = default;
};
}  // namespace rule

using TradingRule = std::variant<rule::Continuous, rule::PoolCollect, rule::PoolMatch, rule::Reject>;

inline std::uint8_t trading_rule_code(const TradingRule& r) noexcept {
    return static_cast<std::uint8_t>(r.index());
}
inline bool is_continuous(const TradingRule& r) noexcept {
    return std::holds_alternative<rule::Continuous>(r);
}

// The phase a session of this kind produces (call_collect is silent).
SessionPhase phase_for_auction(AuctionKind kind) noexcept;
// The rule the run loop applies during a phase.
TradingRule rule_for_phase(SessionPhase phase) noexcept;

// ---- schedule ----------------------------------------------------------------

// Active while start_us <= time < end_us (microseconds since start of day).
struct TradingSession {
    std::uint64_t start_us = 0;
    std::uint64_t end_us = 0;
    AuctionKind auction = AuctionKind::Continuous;
    bool clear_on_end = false;
    bool operator==(const TradingSession&) const = default;
};

struct TradingDay {
    std::vector<TradingSession> sessions;  // in configuration order
    bool operator==(const TradingDay&) const = default;
};

// "HH:MM:SS" (fields of any width, optional leading '+') to microseconds
// since the start of the day, or the error text.
Result<std::uint64_t> parse_hms_to_us(std::string_view text);

// ---- settings and counters grouped as the engine keeps them ----------------

struct FeedbackSettings {
    LegacyFrequency frequency = LegacyFrequency::PerOrder;
    std::uint64_t n_orders = 100;
    std::uint64_t interval_ms = 50;
    std::uint64_t lob_depth = 5;
    // The five content flags.
    bool full_lob = false;
    bool lob_delta = false;
    bool trades = false;
    bool best_prices = false;
    bool stats = false;
};

// Pending feedback lists are capped so that a frequency that never emits
// (on_demand, per_same_timestamp, per_batch without batch ends) cannot grow
// memory without bound; the oldest entries give way.
inline constexpr std::size_t pending_feedback_cap = 1'000'000;

// How long an engine that has run out of input keeps watching for more
// before it sleeps. A client in lock-step sends its next order soon after
// the feedback to its last (the sample trader: half of its orders within
// about 200 us of the engine's last pass, nine in ten within 400 us); that
// order still finds the engine awake, with no wake-up on its road. A watch
// costs the core it runs on, so it follows only input, never a wake-up for
// a deadline, and it is short after an order that came to a sleeping
// engine: a client that sends now and then pays 1 ms of a core per order.
inline constexpr std::chrono::microseconds idle_watch{1000};
// While orders come within this of each other the engine does not sleep
// between them. A lock-step trader's pass now and then outlasts the short
// watch (one in fifty or so, on a busy machine), and on a machine whose
// cores sleep deeply the wake-up it then needs makes the trader wait longer,
// idle in turn, and send its next order later still: the engine would be
// asleep for ever more of its orders.
inline constexpr std::chrono::microseconds busy_watch{5000};

// ---- the engine ---------------------------------------------------------------

struct Engine {
    // Builds the schedule (schedule mode only),
    // copies the settings, creates the empty book and samples the clock.
    // Fails only on a bad session: "Invalid session config [{}]: {}".
    static Result<Engine> create(const Config& config, std::unique_ptr<EngineIo> io,
                                 Platform& platform);

    // Engine time in microseconds: simulated time when it has started,
    // otherwise the passive time that orders and batch ends carry.
    std::uint64_t now_us() const noexcept { return sim_time_us != 0 ? sim_time_us : passive_time_us; }

    // -- settings copied from the configuration
    std::vector<std::string> stocks;
    EngineMode mode = EngineMode::Tick;
    std::uint32_t price_scale = 1;
    bool monitor_enabled = false;
    std::uint64_t monitor_interval_ms = 100;  // never below 10
    FeedbackSettings feedback;
    PersistenceConfig persistence;  // the whole section, changed by commands

    // -- transport and clock source
    std::unique_ptr<EngineIo> io;
    Platform* platform = nullptr;  // never null after create()

    // -- book and matching
    OrderBook book;
    MatchingState matching;
    // Reused for every order so continuous processing does not allocate.
    std::vector<MatchEvent> match_events;

    // -- call auction (pool intake, indicative, uncross)
    std::vector<IncomingOrder> pool;  // arrival order
    std::uint64_t auction_trade_counter = 0;
    std::optional<Indicative> current_indicative;
    std::uint64_t pool_len_at_last_indicative = 0;
    // The pool's limit demand and supply per price, kept beside the pool so
    // that an indicative needs no sort of the whole pool (call_auction.hpp).
    PoolDepth pool_depth;

    // -- clock, schedule and rule
    std::vector<TradingDay> schedule;
    std::uint64_t current_day = 0;
    std::uint64_t sim_time_us = 0;
    std::uint64_t passive_time_us = 0;
    // What moves the day of schedule mode (schedule.hpp).
    ScheduleClock clock = ScheduleClock::Wall;
    // How far the day's clock has run since the schedule began, and where
    // it stood when the phase last changed (microseconds; days passed in
    // one step count once). On the ticks clock this is the axis of the
    // orders' timestamps.
    std::uint64_t clock_us = 0;
    std::uint64_t phase_began_us = 0;
    // Orders stamped before their phase, refused as late (run loop).
    RateGate late_stamp_warnings{std::chrono::seconds(1)};
    double speed = 0.0;
    std::uint64_t clock_remainder_ns = 0;  // below 1000 after every clock step
    std::optional<std::chrono::steady_clock::time_point> last_clock_sample;
    LifeState life_state = LifeState::Stopped;
    SessionPhase phase = SessionPhase::Closed;
    TradingRule rule = rule::Continuous{};
    // How long an idle engine watches for input before it sleeps (run
    // loop), and how long it has been idle since input last woke it or came
    // while it watched: it watches while the second is below the first.
    std::chrono::nanoseconds input_watch{idle_watch};
    std::chrono::nanoseconds idle_for{0};
    // Of the orders the transport holds, how many the book has been shown
    // ahead of their turn at each look-ahead step (run loop).
    std::array<std::size_t, 3> lookahead_shown{};
    // The previews of the orders being shown, each with the item it was made
    // from; the slots of any 8 neighbouring items differ.
    struct LookaheadPreview {
        const OrderInput* item = nullptr;
        OrderBook::Preview preview;
    };
    std::array<LookaheadPreview, OrderBook::lookahead_far> lookahead_previews{};

    // -- typed feedback
    std::uint64_t orders_since_feedback = 0;
    std::uint64_t last_feedback_time_us = 0;
    bool feedback_pending = false;
    std::vector<TradeRecordRow> pending_feedback_trades;
    std::vector<LobChange> pending_lob_changes;
    std::vector<Rejection> pending_rejections;
    // A capped list that filled up turns into a ring: `*_oldest` indexes its
    // oldest entry, and one warning is logged per episode (an episode ends
    // when an emission takes the list).
    std::size_t feedback_trades_oldest = 0;
    std::size_t rejections_oldest = 0;
    bool feedback_trades_overflowed = false;
    bool rejections_overflowed = false;
    // Every message is encoded here from its start; the vector only grows,
    // so it is neither reallocated nor zero-filled again once it has held
    // the largest message.
    std::vector<std::uint8_t> feedback_bytes;

    // -- subscription feedback: the subscription, its three buffers, orders
    //    since the last document, time of the last document, documents sent,
    //    current batch timestamp
    SubscriptionState subscription;

    // -- statistics and monitoring
    FeedbackStats stats;  // the eleven cumulative counters
    std::uint64_t total_trades = 0;
    std::uint64_t orders_since_monitor = 0;
    std::uint64_t trades_since_monitor = 0;
    StatsDelta stats_delta;
    std::optional<double> last_trade_price;
    std::uint32_t last_trade_quantity = 0;
    std::optional<Side> last_trade_side;
    std::vector<PriceUpdate> price_updates;
    std::chrono::steady_clock::time_point last_monitor_publish{};
    // Orders processed since the run loop last looked at the monitor's clock.
    std::uint32_t orders_since_monitor_check = 0;
    std::chrono::steady_clock::time_point constructed_at{};

    // -- persistence bookkeeping
    std::optional<PersistenceRuntime> persistence_runtime;
    std::vector<TradeIntentRow> pending_intent_rows;
    LobSnapshotBatch pending_lob_rows;
    // The book as its recorded rows hold it, caught up at every row.
    BookDepth recorded_depth;
    std::vector<TradeRecordRow> pending_trade_rows;
    // In stream order: trade intents, book snapshots, trade records.
    std::array<PersistenceStreamBookkeeping, 3> persistence_streams{};
    std::uint64_t last_flush_time_us = 0;
    std::uint64_t effective_flush_interval_us = 10000;
    // Counts the flush interval on the wall clock instead of engine time.
    // For an engine driven in the trader's own process on the simulation's
    // clock: there engine time runs thousands of times as fast as the wall
    // clock, a few orders pass the interval, and a hand-over after each would
    // wake three writer threads for a handful of rows. The rows are the same
    // either way; only how many go to a writer at once differs.
    bool flush_interval_on_wall_clock = false;
    // The wall-clock side of the hand-over: when pending rows were last
    // handed over for their age, and calls left until the clock is read.
    std::chrono::steady_clock::time_point last_wall_flush{};
    std::uint32_t wall_check_countdown = 0;
    std::shared_ptr<WriterLostRows> writer_lost_rows = std::make_shared<WriterLostRows>();
    // What the writer threads of a new run execute.
    WriterBodies persistence_writer_bodies = parquet_writer_bodies();
};

// The phase of the first session of the current day that contains the
// simulated time, Closed when none does; nothing when the current day index
// lies past the schedule (callers decide what that means).
std::optional<SessionPhase> phase_of_current_day(const Engine& engine) noexcept;

}  // namespace qorv::engine
