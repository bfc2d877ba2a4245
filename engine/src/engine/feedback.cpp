#include "engine/feedback.hpp"

#include <span>

#include "common/log.hpp"
#include "engine/engine.hpp"
#include "subscription/emission.hpp"

namespace qorv::engine {

namespace {

constexpr const char* log_target = "qorv_engine::engine::feedback";

// The place of the next entry of a pending list that keeps at most
// pending_feedback_cap entries, emptied for the caller to fill. Once full,
// the list works as a ring: `oldest` marks the oldest entry, which the next
// entry overwrites, so each append stays O(1).
template <class T>
T& next_capped(std::vector<T>& list, std::size_t& oldest, bool& overflowed, const char* what) {
    if (list.size() < pending_feedback_cap) return list.emplace_back();
    if (!overflowed) {
        overflowed = true;
        QORV_WARN(log_target, "pending feedback {} reached {} entries; dropping the oldest until the next feedback",
                  what, pending_feedback_cap);
    }
    T& slot = list[oldest];
    oldest = (oldest + 1) % list.size();
    slot = T{};
    return slot;
}

// A pending list as it stands, oldest entry first.
template <class T>
RingView<T> ring_view(const std::vector<T>& list, std::size_t oldest) {
    const std::span<const T> all(list);
    return RingView<T>{all.subspan(oldest), all.first(oldest)};
}

void clear_capped_state(std::size_t& oldest, bool& overflowed) {
    oldest = 0;
    overflowed = false;
}

}  // namespace

TradeRecordRow& next_feedback_trade(Engine& engine) {
    engine.feedback_pending = true;
    return next_capped(engine.pending_feedback_trades, engine.feedback_trades_oldest,
                       engine.feedback_trades_overflowed, "trades");
}

void push_feedback_trade(Engine& engine, const TradeRecordRow& row) { next_feedback_trade(engine) = row; }

void push_rejection(Engine& engine, const Rejection& rejection) {
    next_capped(engine.pending_rejections, engine.rejections_oldest, engine.rejections_overflowed, "rejections") =
        rejection;
    engine.feedback_pending = true;
}

void clear_pending_feedback(Engine& engine) {
    engine.pending_feedback_trades.clear();
    engine.pending_lob_changes.clear();
    engine.pending_rejections.clear();
    clear_capped_state(engine.feedback_trades_oldest, engine.feedback_trades_overflowed);
    clear_capped_state(engine.rejections_oldest, engine.rejections_overflowed);
    engine.orders_since_feedback = 0;
    engine.feedback_pending = false;
}

void check_feedback_trigger(Engine& engine, std::uint64_t now_us) {
    const FeedbackSettings& settings = engine.feedback;
    bool due = false;
    switch (settings.frequency) {
        case LegacyFrequency::PerOrder: due = engine.orders_since_feedback > 0; break;
        case LegacyFrequency::PerNOrders: due = engine.orders_since_feedback >= settings.n_orders; break;
        case LegacyFrequency::PerInterval:
            // Wrapping on purpose: a clock that went back emits at once.
            due = (now_us - engine.last_feedback_time_us) / 1000 >= settings.interval_ms;
            break;
        case LegacyFrequency::PerBatch:
        case LegacyFrequency::OnDemand:
        case LegacyFrequency::PerSameTimestamp: break;
    }
    if (due) emit_feedback(engine, now_us, engine.book.sequence);

    // Outside continuous trading, rejections and auction results must reach
    // the traders at once, whatever the frequency.
    if (engine.feedback_pending && !is_continuous(engine.rule)) {
        emit_feedback(engine, now_us, engine.book.sequence);
    }

    // Subscription documents follow their own frequency, after the typed
    // feedback.
    if (engine.subscription.subscription) check_subscription_trigger(engine, now_us);
}

void emit_feedback(Engine& engine, std::uint64_t timestamp, std::uint64_t sequence) {
    const FeedbackSettings& settings = engine.feedback;
    const OrderBook& book = engine.book;
    FeedbackParts parts;
    parts.stock_id = book.stock_id;
    parts.timestamp = timestamp;
    parts.sequence = sequence;
    if (engine.current_indicative) parts.indicative = &*engine.current_indicative;

    if (settings.full_lob) {
        parts.book = &book;
        parts.book_depth = settings.lob_depth;
        parts.book_levels = engine.recorded_depth.current_for(book);
    }
    // Best prices are the first level of the book as the message shows it:
    // with a full book of depth 0 there is none.
    if (settings.best_prices && (!settings.full_lob || settings.lob_depth > 0)) {
        if (auto bid = book.best_bid()) parts.best_bid = ticks_to_price(*bid, book.price_scale);
        if (auto ask = book.best_ask()) parts.best_ask = ticks_to_price(*ask, book.price_scale);
    }
    if (settings.lob_delta) parts.changes = &engine.pending_lob_changes;
    if (settings.trades) parts.trades = ring_view(engine.pending_feedback_trades, engine.feedback_trades_oldest);
    if (settings.stats) parts.stats = &engine.stats;
    if (!engine.pending_rejections.empty()) {
        parts.rejections = ring_view(engine.pending_rejections, engine.rejections_oldest);
    }

    const bool taken = engine.io->take_feedback_parts(parts);
    const std::size_t length = taken ? 0 : write_feedback(parts, engine.feedback_bytes, 0);

    // Taken or dropped unseen, the lists keep their capacity for the next
    // period.
    engine.pending_lob_changes.clear();
    engine.pending_feedback_trades.clear();
    clear_capped_state(engine.feedback_trades_oldest, engine.feedback_trades_overflowed);
    engine.pending_rejections.clear();
    clear_capped_state(engine.rejections_oldest, engine.rejections_overflowed);
    engine.orders_since_feedback = 0;
    engine.last_feedback_time_us = timestamp;
    engine.feedback_pending = false;

    if (!taken) engine.io->send_feedback(std::span<const std::uint8_t>(engine.feedback_bytes.data(), length));
}

}  // namespace qorv::engine
