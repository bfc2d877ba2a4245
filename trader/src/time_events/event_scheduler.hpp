#pragma once
// Every timer of the simulation on one integer clock: when each agent next
// considers a buy, when each share next comes up for a sell review, how long
// each share has been held and may be held, when each pending order expires
// and when the fundamental value next moves.
//
// Layout: every countdown is kept as the instant it runs out on the
// scheduler's own clock (the sum of its advances), so an advance moves one
// clock instead of every timer; a countdown reads as its instant minus the
// clock. Each kind of timer sits in a MinTree indexed by agent, share or
// slot, which gives the earliest timer at once and the timers due at an
// instant in ascending index order, the order the rules fire them in. A
// holding age is kept as the instant it was 0; the holding-limit rule,
// tested after every advance, has a tree of the first instant at which each
// share can be over its limit. An advance therefore costs the timers that
// fire, whatever the population. What the rules read of an agent or a share
// when one of its timers fires sits in one record per agent or share, so a
// fired timer costs one cache line there, not one per column. The
// order-slot pools keep the expiry instants of their slots the same way; an
// order id finds its slot through a flat hash map.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "utility/id_map.hpp"
#include "utility/min_tree.hpp"
#include "utility/random.hpp"

namespace qorv::trader {

enum class EventKind : std::uint8_t {
    BuyWake = 0,
    SellWake = 1,
    AggressiveSell = 2,
    CancelBuy = 3,
    CancelSell = 4,
    VtChange = 5,
};

std::string_view to_text(EventKind kind) noexcept;

struct SchedulerEvent {
    std::optional<std::int64_t> held_for;  // SellWake only
    std::optional<std::uint64_t> order_id;  // CancelBuy; CancelSell of an expired order
    std::optional<std::uint32_t> share;     // SellWake, AggressiveSell, CancelSell
    std::uint32_t agent = 0;                // BuyWake's agent; a share event's owner
    EventKind kind = EventKind::BuyWake;
    bool operator==(const SchedulerEvent&) const = default;
};

// Pending orders of one side: order ids mapped to reusable slots that carry
// the orders' expiry countdowns. Free slots are reused first in, first out;
// the pool only grows.
class OrderSlotPool {
public:
    OrderSlotPool(std::uint64_t capacity, std::string_view expand_error);

    // Registers a pending order in the slot at the front of the free ring,
    // growing the pool by 20 % plus one when the ring is empty. An order id
    // already pending is moved to the new slot; its old slot is left as it
    // was, holding nothing that expires.
    std::uint64_t alloc(std::uint64_t order_id, std::int32_t expiry, std::int32_t share = 0);
    // Forgets a pending order; an id that is not pending changes nothing.
    bool release(std::uint64_t order_id);

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::size_t pending() const noexcept { return slot_of_.size(); }
    std::optional<std::uint64_t> slot_of(std::uint64_t order_id) const;
    std::int32_t share_of(std::uint64_t slot) const noexcept { return share_[slot]; }
    std::uint64_t order_of(std::uint64_t slot) const noexcept { return order_of_[slot]; }
    // The free slots, front first.
    std::vector<std::uint64_t> free_slots() const;

    // Smallest countdown of a pending order, INT32_MAX when none.
    std::int32_t min_expiry() const noexcept;
    // Takes m off the countdown of every pending order.
    void advance(std::int32_t m) noexcept { clock_ += m; }
    // Appends the slots whose countdown is 0, ascending.
    void collect_due(std::vector<std::uint64_t>& out) const { expires_at_.collect_at_most(clock_, out); }

private:
    // Ring of free slot indices with room for every slot, so returning one
    // never allocates.
    std::vector<std::uint64_t> free_ring_;
    std::size_t free_head_ = 0;
    std::size_t free_count_ = 0;
    IdMap<std::uint64_t> slot_of_;
    std::vector<std::uint64_t> order_of_;
    std::vector<std::int32_t> share_;
    // The instant each slot's order expires on the pool's clock; kNever for
    // a slot that holds no pending order.
    MinTree expires_at_;
    std::int64_t clock_ = 0;
    std::uint64_t capacity_ = 0;
    std::string_view expand_error_;
};

// What one advance did to the clock.
struct Advance {
    std::int32_t elapsed = 0;  // ticks the clock moved (0 when a countdown was already due)
    bool vt_change = false;    // the Vt timer fired
};

class EventScheduler {
public:
    // Draws, in order: each agent's first buy wake-up, each share's first
    // review, then the first Vt interval, all from a generator keyed by the
    // fixed seed. `initial_owner` has one entry per share.
    EventScheduler(std::uint64_t agent_count, std::int64_t lambda_b, std::int64_t lambda_rs,
                   std::int64_t lambda_vt, std::int64_t holding_time_min, std::int64_t holding_time_max,
                   std::span<const std::uint32_t> initial_owner);
    // No agents, no shares, no Vt interval: the state of a model not yet
    // built.
    EventScheduler() : EventScheduler(0, 0, 0, 0, 1, 1, {}) {}

    // Moves every countdown to the earliest timer and fills `out` (cleared
    // first) with the events due there: all AggressiveSell, then SellWake,
    // BuyWake, CancelSell and CancelBuy, each in emission order. Callers take
    // events from the back. A due Vt change is reported, not emitted.
    Advance advance(std::vector<SchedulerEvent>& out);

    std::uint64_t alloc_buy_slot(std::uint64_t order_id, std::int32_t expiry) {
        return buy_pool_.alloc(order_id, expiry);
    }
    std::uint64_t alloc_sell_slot(std::uint64_t order_id, std::uint32_t share, std::int32_t expiry) {
        return sell_pool_.alloc(order_id, expiry, static_cast<std::int32_t>(share));
    }
    void release_buy_slot(std::uint64_t order_id) { buy_pool_.release(order_id); }
    void release_sell_slot(std::uint64_t order_id) { sell_pool_.release(order_id); }

    // Re-arms the timers of a share that changed hands and the buyer's next
    // buy wake-up; out-of-range arguments change nothing.
    void on_share_bought(std::uint32_t share, std::uint32_t buyer);

    std::uint64_t agent_count() const noexcept { return agent_count_; }
    std::uint64_t share_count() const noexcept { return share_count_; }
    const OrderSlotPool& buy_pool() const noexcept { return buy_pool_; }
    const OrderSlotPool& sell_pool() const noexcept { return sell_pool_; }

    // Timers, read by tests.
    std::int32_t next_buy_in(std::size_t agent) const noexcept { return countdown(buy_at_, agent); }
    std::int32_t next_review_in(std::size_t share) const noexcept { return countdown(review_at_, share); }
    // Ticks held; wraps instead of overflowing when a limit near the 32-bit
    // maximum lets a share be held that long.
    std::int32_t held_for(std::size_t share) const noexcept {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(now_ - shares_[share].held_since));
    }
    std::int32_t holding_limit(std::size_t share) const noexcept { return shares_[share].holding_limit; }
    std::uint32_t owner(std::size_t share) const noexcept { return shares_[share].owner; }
    std::int32_t vt_countdown() const noexcept { return vt_countdown_; }

    // Sets one countdown; tests use them to stage ties and expiries.
    void set_next_buy_in(std::uint32_t agent, std::int32_t v) { buy_at_.set(agent, now_ + v); }
    void set_next_review_in(std::uint32_t share, std::int32_t v) { review_at_.set(share, now_ + v); }
    void set_held_for(std::uint32_t share, std::int32_t v);
    void set_vt_countdown(std::int32_t v) { vt_countdown_ = v; }

private:
    std::int32_t countdown(const MinTree& at, std::size_t i) const noexcept {
        return static_cast<std::int32_t>(at[i] - now_);
    }
    // Smallest countdown of a column, INT32_MAX when it is empty.
    std::int32_t min_countdown(const MinTree& at) const noexcept;
    // The first instant from now on at which the share is held past its
    // limit, or kNever.
    std::int64_t over_limit_at(std::size_t share) const noexcept;
    void apply_holding_limit();
    std::int32_t poisson32(double mean);

    std::uint64_t agent_count_ = 0;
    std::uint64_t share_count_ = 0;
    ChaCha12Rng rng_;
    // The scheduler's clock: the sum of its advances. Countdowns are kept as
    // the instants on it at which they reach 0.
    std::int64_t now_ = 0;

    // An agent's means and holding times (given by the configuration), and
    // a share's owner, holding age and the owner's holding times and review
    // mean copied when it bought the share.
    struct AgentTiming {
        std::int64_t lambda_b = 0;
        std::int64_t lambda_rs = 0;
        std::int64_t holding_time_min = 0;
        std::int64_t holding_time_max = 0;
    };
    struct ShareTiming {
        std::int64_t held_since = 0;  // the instant the holding age was 0
        std::uint32_t owner = 0;
        std::int32_t holding_limit = 0;
        std::int32_t review_mean = 0;
    };
    std::vector<AgentTiming> agents_;
    MinTree buy_at_;
    std::vector<ShareTiming> shares_;
    MinTree review_at_;
    MinTree over_limit_at_;

    std::int64_t lambda_vt_ = 0;
    std::int32_t vt_countdown_ = 0;

    OrderSlotPool buy_pool_;
    OrderSlotPool sell_pool_;

    // The means the timers are drawn with, each worked out once: a
    // population has one per configured value, so the list stays short.
    std::vector<PoissonMean> means_;

    // Per-advance scratch, kept to reuse its storage.
    std::vector<std::uint32_t> share_ties_;
    std::vector<std::uint32_t> over_limit_;
    std::vector<std::uint32_t> agent_ties_;
    std::vector<std::uint64_t> buy_ties_;
    std::vector<std::uint64_t> sell_ties_;
    std::vector<std::uint64_t> expired_ids_;
    std::vector<SchedulerEvent> aggressive_;
    std::vector<SchedulerEvent> sell_wakes_;
    std::vector<SchedulerEvent> buy_wakes_;
    std::vector<SchedulerEvent> cancel_sells_;
    std::vector<SchedulerEvent> cancel_buys_;
};

}  // namespace qorv::trader
