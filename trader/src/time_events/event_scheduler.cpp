#include "time_events/event_scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace qorv::trader {

namespace {

constexpr std::int32_t kNoTimer = std::numeric_limits<std::int32_t>::max();

// uniform_int needs a bound of at least 1; start-up refuses a smaller
// holding_time_min, and this keeps a direct caller away from the undefined
// draw.
std::uint32_t draw_bound(std::int64_t holding_time_min) noexcept {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(holding_time_min, 1, kNoTimer));
}

// Ticks from `now` to the earliest instant in the tree, or kNoTimer.
std::int32_t countdown_to_first(const MinTree& at, std::int64_t now) noexcept {
    const std::int64_t first = at.min();
    return first == MinTree::kNever ? kNoTimer : static_cast<std::int32_t>(first - now);
}

}  // namespace

std::string_view to_text(EventKind kind) noexcept {
    switch (kind) {
    case EventKind::BuyWake: return "BuyWake";
    case EventKind::SellWake: return "SellWake";
    case EventKind::AggressiveSell: return "AggressiveSell";
    case EventKind::CancelBuy: return "CancelBuy";
    case EventKind::CancelSell: return "CancelSell";
    case EventKind::VtChange: return "VtChange";
    }
    return "?";
}

// ---- order-slot pool ----------------------------------------------------------

OrderSlotPool::OrderSlotPool(std::uint64_t capacity, std::string_view expand_error)
    : free_ring_(capacity), free_count_(capacity), order_of_(capacity, 0), share_(capacity, 0),
      expires_at_(capacity), capacity_(capacity), expand_error_(expand_error) {
    for (std::uint64_t s = 0; s < capacity; ++s) free_ring_[s] = s;
}

std::vector<std::uint64_t> OrderSlotPool::free_slots() const {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < free_count_; ++i) out.push_back(free_ring_[(free_head_ + i) % free_ring_.size()]);
    return out;
}

std::uint64_t OrderSlotPool::alloc(std::uint64_t order_id, std::int32_t expiry, std::int32_t share) {
    if (free_count_ == 0) {
        const auto grown = static_cast<std::uint64_t>(std::ceil(static_cast<double>(capacity_) * 1.2)) + 1;
        if (grown <= capacity_) throw std::logic_error(std::string(expand_error_));
        order_of_.resize(grown, 0);
        share_.resize(grown, 0);
        expires_at_.resize(grown);
        // The ring is empty, so it restarts at its front holding the new
        // slots in ascending order.
        free_ring_.resize(grown);
        free_head_ = 0;
        for (std::uint64_t s = capacity_; s < grown; ++s) free_ring_[free_count_++] = s;
        capacity_ = grown;
    }
    const std::uint64_t slot = free_ring_[free_head_];
    free_head_ = (free_head_ + 1) % free_ring_.size();
    --free_count_;
    auto [existing, inserted] = slot_of_.try_emplace(order_id, slot);
    if (!inserted) {
        // The id's earlier slot no longer answers to any id: it never
        // expires and is never handed out again.
        expires_at_.set(*existing, MinTree::kNever);
        *existing = slot;
    }
    order_of_[slot] = order_id;
    expires_at_.set(slot, clock_ + expiry);
    share_[slot] = share;
    return slot;
}

bool OrderSlotPool::release(std::uint64_t order_id) {
    const std::uint64_t* found = slot_of_.find(order_id);
    if (found == nullptr) return false;
    const std::uint64_t slot = *found;
    slot_of_.erase(order_id);
    expires_at_.set(slot, MinTree::kNever);
    free_ring_[(free_head_ + free_count_) % free_ring_.size()] = slot;
    ++free_count_;
    return true;
}

std::optional<std::uint64_t> OrderSlotPool::slot_of(std::uint64_t order_id) const {
    const std::uint64_t* found = slot_of_.find(order_id);
    if (found == nullptr) return std::nullopt;
    return *found;
}

std::int32_t OrderSlotPool::min_expiry() const noexcept { return countdown_to_first(expires_at_, clock_); }

// ---- scheduler ------------------------------------------------------------------

EventScheduler::EventScheduler(std::uint64_t agent_count, std::int64_t lambda_b, std::int64_t lambda_rs,
                               std::int64_t lambda_vt, std::int64_t holding_time_min,
                               std::int64_t holding_time_max, std::span<const std::uint32_t> initial_owner)
    : agent_count_(agent_count), share_count_(initial_owner.size()), rng_(kFixedSeed),
      agents_(agent_count, AgentTiming{lambda_b, lambda_rs, holding_time_min, holding_time_max}),
      buy_at_(agent_count), shares_(initial_owner.size()), review_at_(initial_owner.size()),
      over_limit_at_(initial_owner.size()), lambda_vt_(lambda_vt),
      buy_pool_(std::min<std::uint64_t>(2 * agent_count, 10000), "expand failed"),
      sell_pool_(std::min<std::uint64_t>(2 * agent_count, 10000), "sell order expand failed") {
    for (std::size_t k = 0; k < share_count_; ++k) {
        shares_[k] = ShareTiming{0, initial_owner[k], static_cast<std::int32_t>(holding_time_max),
                                 static_cast<std::int32_t>(lambda_rs)};
    }
    const std::uint32_t bound = draw_bound(holding_time_min);
    for (std::uint64_t j = 0; j < agent_count_; ++j) buy_at_.set(j, uniform_int(rng_, bound));
    const auto hmin = static_cast<std::int32_t>(holding_time_min);
    for (std::uint64_t k = 0; k < share_count_; ++k) {
        const auto review = static_cast<std::int32_t>(uniform_int(rng_, bound));
        review_at_.set(k, review);
        // A starting share looks as if it had been held for part of its
        // minimum delay already.
        set_held_for(static_cast<std::uint32_t>(k), hmin - review);
    }
    vt_countdown_ = poisson32(static_cast<double>(lambda_vt_));
}

std::int32_t EventScheduler::poisson32(double mean) {
    static constexpr std::size_t kMeansKept = 16;
    // Proposals of a mean of a few hundred land within a few hundred of it.
    static constexpr std::size_t kFactorsKept = 4096;
    auto known = std::find_if(means_.begin(), means_.end(), [&](const PoissonMean& m) { return m.lambda == mean; });
    if (known == means_.end()) {
        if (means_.size() == kMeansKept) return static_cast<std::int32_t>(sample_poisson(rng_, mean));
        known = means_.emplace(means_.end(), mean, kFactorsKept);
    }
    return static_cast<std::int32_t>(sample_poisson(rng_, *known));
}

std::int32_t EventScheduler::min_countdown(const MinTree& at) const noexcept { return countdown_to_first(at, now_); }

void EventScheduler::set_held_for(std::uint32_t share, std::int32_t v) {
    shares_[share].held_since = now_ - v;
    over_limit_at_.set(share, over_limit_at(share));
}

std::int64_t EventScheduler::over_limit_at(std::size_t share) const noexcept {
    const std::int32_t limit = shares_[share].holding_limit;
    if (limit == kNoTimer) return MinTree::kNever;
    const std::int32_t held = held_for(share);
    if (held > limit) return now_;
    // The age reaches limit + 1 that many ticks on, counted modulo 2^32 as
    // the age itself: an age that wrapped past the limit comes back to it.
    return now_ + (static_cast<std::uint32_t>(limit) + 1U - static_cast<std::uint32_t>(held));
}

void EventScheduler::apply_holding_limit() {
    over_limit_.clear();
    over_limit_at_.collect_at_most(now_, over_limit_);
    for (const std::uint32_t k : over_limit_) __builtin_prefetch(&shares_[k]);
    for (const std::uint32_t k : over_limit_) {
        const ShareTiming& share = shares_[k];
        if (held_for(k) > share.holding_limit) {
            cancel_sells_.push_back(SchedulerEvent{{}, {}, k, share.owner, EventKind::CancelSell});
            aggressive_.push_back(SchedulerEvent{{}, {}, k, share.owner, EventKind::AggressiveSell});
            const std::int32_t review = poisson32(share.review_mean);
            review_at_.set(k, now_ + review);
            set_held_for(k, static_cast<std::int32_t>(static_cast<std::uint32_t>(share.holding_limit) -
                                                      static_cast<std::uint32_t>(review)));
        } else {
            // The clock jumped over the ticks the wrapped age spent past
            // the limit.
            over_limit_at_.set(k, over_limit_at(k));
        }
    }
}

Advance EventScheduler::advance(std::vector<SchedulerEvent>& out) {
    out.clear();
    share_ties_.clear();
    agent_ties_.clear();
    buy_ties_.clear();
    sell_ties_.clear();
    aggressive_.clear();
    sell_wakes_.clear();
    buy_wakes_.clear();
    cancel_sells_.clear();
    cancel_buys_.clear();

    // 1-2. The earliest timer over the five groups.
    const std::int32_t share_min = min_countdown(review_at_);
    const std::int32_t agent_min = min_countdown(buy_at_);
    const std::int32_t buy_min = buy_pool_.min_expiry();
    const std::int32_t sell_min = sell_pool_.min_expiry();
    const std::int32_t others = std::min({share_min, agent_min, buy_min, sell_min});
    const std::int32_t m = std::min(others, vt_countdown_);

    // 3. Advance. Countdowns are never below their group's minimum, so after
    // the move the tied timers are exactly those at 0, and every holding age
    // has grown by m.
    now_ += m;
    buy_at_.collect_at_most(now_, agent_ties_);
    buy_pool_.advance(m);
    sell_pool_.advance(m);
    if (buy_min == m) buy_pool_.collect_due(buy_ties_);
    if (sell_min == m) sell_pool_.collect_due(sell_ties_);
    const std::int32_t vt_before = vt_countdown_;
    vt_countdown_ -= m;

    // 3-4. The review ties, then the holding-limit rule in ascending share
    // order.
    review_at_.collect_at_most(now_, share_ties_);
    // The records of the timers that fired, fetched together before the
    // draws that read them one by one: in a large population each lies in a
    // cache line of its own.
    for (const std::uint32_t k : share_ties_) __builtin_prefetch(&shares_[k]);
    for (const std::uint32_t j : agent_ties_) __builtin_prefetch(&agents_[j]);
    apply_holding_limit();

    // 5. Share reviews. A share that was just sold aggressively is left out:
    // a review in the same call would put a second live sell order on it.
    // Both lists ascend, so one walk skips them.
    {
        std::size_t w = 0;
        std::size_t a = 0;
        for (const std::uint32_t k : share_ties_) {
            while (a < aggressive_.size() && *aggressive_[a].share < k) ++a;
            if (a < aggressive_.size() && *aggressive_[a].share == k) continue;
            share_ties_[w++] = k;
        }
        share_ties_.resize(w);
    }
    for (const std::uint32_t k : share_ties_) review_at_.set(k, now_ + poisson32(shares_[k].review_mean));
    for (const std::uint32_t k : share_ties_) {
        const std::int32_t held = held_for(k);
        if (held <= shares_[k].holding_limit) {
            cancel_sells_.push_back(SchedulerEvent{{}, {}, k, shares_[k].owner, EventKind::CancelSell});
            sell_wakes_.push_back(SchedulerEvent{held, {}, k, shares_[k].owner, EventKind::SellWake});
        }
    }

    // 6. Buy wake-ups.
    for (const std::uint32_t j : agent_ties_) {
        buy_wakes_.push_back(SchedulerEvent{{}, {}, {}, j, EventKind::BuyWake});
        buy_at_.set(j, now_ + poisson32(static_cast<double>(agents_[j].lambda_b)));
    }

    // 7-8. Expired orders, released after all of a side's events are out.
    expired_ids_.clear();
    for (const std::uint64_t slot : buy_ties_) {
        const std::uint64_t id = buy_pool_.order_of(slot);
        cancel_buys_.push_back(SchedulerEvent{{}, id, {}, 0, EventKind::CancelBuy});
        expired_ids_.push_back(id);
    }
    for (const std::uint64_t id : expired_ids_) buy_pool_.release(id);
    expired_ids_.clear();
    for (const std::uint64_t slot : sell_ties_) {
        const std::uint64_t id = sell_pool_.order_of(slot);
        const std::int32_t share = sell_pool_.share_of(slot);
        const std::uint32_t agent =
            share >= 0 && static_cast<std::uint64_t>(share) < share_count_ ? shares_[static_cast<std::size_t>(share)].owner : 0;
        cancel_sells_.push_back(
            SchedulerEvent{{}, id, static_cast<std::uint32_t>(share), agent, EventKind::CancelSell});
        expired_ids_.push_back(id);
    }
    for (const std::uint64_t id : expired_ids_) sell_pool_.release(id);

    // 9. The Vt timer.
    Advance result{m, false};
    if (vt_before <= others) {
        result.vt_change = true;
        vt_countdown_ = poisson32(static_cast<double>(lambda_vt_));
    }

    // 12. Callers take from the back, so cancellations come out first. Most
    // advances fill one group (a wake-up, an expiry): `out` is empty here,
    // and trading storage with that group hands it over without a copy.
    std::vector<SchedulerEvent>* groups[] = {&aggressive_, &sell_wakes_, &buy_wakes_, &cancel_sells_, &cancel_buys_};
    std::size_t filled = 0;
    std::size_t total = 0;
    std::vector<SchedulerEvent>* only = nullptr;
    for (std::vector<SchedulerEvent>* group : groups) {
        if (group->empty()) continue;
        ++filled;
        total += group->size();
        only = group;
    }
    if (filled == 1) {
        out.swap(*only);
    } else if (filled > 1) {
        out.reserve(total);
        for (const std::vector<SchedulerEvent>* group : groups) out.insert(out.end(), group->begin(), group->end());
    }
    return result;
}

void EventScheduler::on_share_bought(std::uint32_t share, std::uint32_t buyer) {
    if (share >= share_count_ || buyer >= agent_count_) return;
    const AgentTiming& agent = agents_[buyer];
    ShareTiming& bought = shares_[share];
    bought.owner = buyer;
    bought.holding_limit = static_cast<std::int32_t>(agent.holding_time_max);
    bought.review_mean = static_cast<std::int32_t>(agent.lambda_rs);
    set_held_for(share, 0);
    review_at_.set(share, now_ + (poisson32(bought.review_mean) + static_cast<std::int32_t>(agent.holding_time_min)));
    buy_at_.set(buyer, now_ + (poisson32(static_cast<double>(agent.lambda_b)) +
                               static_cast<std::int32_t>(agent.holding_time_min)));
}

}  // namespace qorv::trader
