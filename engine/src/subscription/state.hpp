#pragma once
// What the engine keeps for its feedback subscription: the subscription
// itself (absent until SetSubscription succeeds), the three content buffers
// that fill between two documents, and the counters that decide when the
// next document is due.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "messages/feedback_message.hpp"
#include "persistence/rows.hpp"
#include "subscription/subscription.hpp"

namespace qorv::engine {

// A subscription whose frequency never comes due (per_batch without batch
// ends, a huge n or interval) must not grow memory without bound: past this
// many entries a buffer drops its oldest entry for each new one.
inline constexpr std::size_t subscription_buffer_cap = 1'000'000;

// The book changes of one processed order (possibly none) and its sequence.
struct BookChangeEntry {
    std::vector<LobChange> changes;
    std::uint64_t sequence = 0;
    bool operator==(const BookChangeEntry&) const = default;
};

// An arrival-ordered list with a cap. Once full it works as a ring (the
// newest entry overwrites the oldest), so appending stays O(1); entries are
// reached in arrival order through operator[]. Slots are kept across clear()
// and handed out again by next_slot(), so a steady stream of orders reuses
// the same memory, including the inner lists of BookChangeEntry.
template <class T>
class CappedBuffer {
public:
    explicit CappedBuffer(std::size_t cap = subscription_buffer_cap) : cap_(cap == 0 ? 1 : cap) {}

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    std::size_t cap() const noexcept { return cap_; }

    // The i-th entry in arrival order (0 is the oldest kept).
    const T& operator[](std::size_t i) const noexcept {
        // No division: documents walk every entry of a full buffer.
        const std::size_t at = oldest_ + i;
        return slots_[at < count_ ? at : at - count_];
    }
    const T& back() const noexcept { return (*this)[count_ - 1]; }

    // The slot that becomes the newest entry; it holds stale content, which
    // the caller overwrites whole. `dropped` is set when an entry had to give
    // way; `first_drop` only for the first such drop since the last clear()
    // (one warning per episode).
    T& next_slot(bool& dropped, bool& first_drop) {
        dropped = false;
        first_drop = false;
        if (count_ < cap_) {
            if (count_ == slots_.size()) {
                slots_.emplace_back();
            }
            return slots_[count_++];
        }
        dropped = true;
        first_drop = !overflowed_;
        overflowed_ = true;
        T& slot = slots_[oldest_];
        oldest_ = (oldest_ + 1) % cap_;
        return slot;
    }

    // Appends a copy; returns true for the first drop of an episode.
    bool push(const T& item) {
        bool dropped = false;
        bool first_drop = false;
        next_slot(dropped, first_drop) = item;
        return first_drop;
    }

    // Forgets every entry and ends an overflow episode; memory is kept.
    void clear() noexcept {
        count_ = 0;
        oldest_ = 0;
        overflowed_ = false;
    }

private:
    std::vector<T> slots_;
    std::size_t cap_;
    std::size_t count_ = 0;
    std::size_t oldest_ = 0;
    bool overflowed_ = false;
};

struct SubscriptionBuffers {
    CappedBuffer<TradeIntentRow> intents;
    CappedBuffer<TradeRecordRow> trade_records;
    CappedBuffer<BookChangeEntry> book_changes;

    bool any() const noexcept { return !intents.empty() || !trade_records.empty() || !book_changes.empty(); }
    void clear() noexcept {
        intents.clear();
        trade_records.clear();
        book_changes.clear();
    }
};

struct SubscriptionState {
    std::optional<Subscription> subscription;
    SubscriptionBuffers buffers;
    std::uint64_t orders_since_document = 0;
    std::uint64_t last_document_time_us = 0;
    std::uint64_t documents_sent = 0;
    // The timestamp of the orders being gathered for a per_same_timestamp
    // document; removed by SetSubscription and Reset.
    std::optional<std::uint64_t> current_batch_timestamp;

    // Which buffers fill: only those whose section the subscription asks for.
    bool collects_intents() const noexcept { return subscription && subscription->content.trade_intents; }
    bool collects_trade_records() const noexcept { return subscription && subscription->content.trade_records; }
    bool collects_book_changes() const noexcept { return subscription && subscription->content.lob_delta; }
};

// Where a due-check happens: per_order, per_n_orders and per_time_interval
// are checked both on every pass and at batch ends; per_batch only at batch
// ends.
enum class SubscriptionCheckpoint : std::uint8_t { Pass, BatchEnd };

// Whether a document is due at this checkpoint, by the subscription's
// frequency. per_same_timestamp is never due here: order processing flushes
// it when the timestamp changes.
inline bool subscription_document_due(const SubscriptionState& state, std::uint64_t now_us,
                                      SubscriptionCheckpoint checkpoint) noexcept {
    if (!state.subscription) {
        return false;
    }
    const Frequency& f = state.subscription->frequency;
    if (std::holds_alternative<frequency::PerOrder>(f)) {
        return state.buffers.any();
    }
    if (const auto* per_n = std::get_if<frequency::PerNOrders>(&f)) {
        return state.orders_since_document >= per_n->n;
    }
    if (const auto* per_interval = std::get_if<frequency::PerTimeInterval>(&f)) {
        // A clock that went back counts as no time elapsed.
        const std::uint64_t elapsed_us =
            now_us > state.last_document_time_us ? now_us - state.last_document_time_us : 0;
        return elapsed_us / 1000 >= per_interval->interval;
    }
    if (std::holds_alternative<frequency::PerBatch>(f)) {
        // Like the typed feedback's per_batch: a batch in which nothing
        // happened sends nothing.
        return checkpoint == SubscriptionCheckpoint::BatchEnd &&
               (state.orders_since_document > 0 || state.buffers.any());
    }
    return false;
}

// After a document went out (or was offered): the buffers start afresh.
inline void note_document_sent(SubscriptionState& state, std::uint64_t now_us) noexcept {
    state.last_document_time_us = now_us;
    state.buffers.clear();
    state.orders_since_document = 0;
    ++state.documents_sent;
}

// Reset: the gathered content and the batch timestamp go; the subscription,
// its clock and the documents-sent count stay.
inline void reset_subscription_content(SubscriptionState& state) noexcept {
    state.buffers.clear();
    state.orders_since_document = 0;
    state.current_batch_timestamp.reset();
}

}  // namespace qorv::engine
