#include "model/settlement.hpp"

#include <algorithm>

#include "agents/actions.hpp"
#include "common/log.hpp"

namespace qorv::trader {

namespace {

std::uint32_t share_of(const FeedbackTrade& t) { return order_id_share(static_cast<std::uint64_t>(t.seller_order_id)); }

template <class Column>
bool indexes(const Column& column, std::int32_t id) {
    return id >= 0 && static_cast<std::size_t>(id) < column.size();
}

void settle_holdings(BaseModel& model, const FeedbackTrade& t) {
    const std::uint32_t share = share_of(t);
    ShareTable& shares = model.shares;
    if (share < shares.owner.size()) {
        shares.owner[share] = static_cast<std::uint16_t>(t.buyer_id);
        shares.buy_price[share] = static_cast<float>(t.price);
        shares.bought_at[share] = static_cast<std::uint32_t>(model.sim_time);
    }

    AssetTable& assets = model.assets;
    // A seller without a share to give moves nothing on either side.
    if (indexes(assets.shares_held, t.seller_id) && assets.shares_held[t.seller_id] != 0) {
        const auto quantity = static_cast<std::uint32_t>(t.quantity);
        const double value = t.price * static_cast<double>(quantity);
        if (indexes(assets.cash, t.seller_id)) {
            assets.cash[t.seller_id] += value;
            std::uint16_t& held = assets.shares_held[t.seller_id];
            held = static_cast<std::uint16_t>(held > quantity ? held - quantity : 0);
        }
        if (indexes(assets.cash, t.buyer_id) && indexes(assets.shares_held, t.buyer_id)) {
            assets.cash[t.buyer_id] -= value;
            std::uint16_t& held = assets.shares_held[t.buyer_id];
            held = static_cast<std::uint16_t>(std::min<std::uint64_t>(std::uint64_t{held} + quantity, 65535));
        }
    }

    model.market.add_fill(model.sim_time, t.price, t.buyer_id, t.seller_id, t.aggressor_side == 0);
}

// Practice mode counts the outcome on an existing entry without moving it.
void practice_count(BeliefTable& table, std::int32_t state, std::int32_t action, std::int32_t outcome) {
    if (BeliefEntry* e = table.find(belief_key(static_cast<std::uint32_t>(state), static_cast<std::uint32_t>(action)))) {
        e->outcome_sum += outcome;
        e->visits += 1;
    }
}

void learn_fill(BaseModel& model, const FeedbackTrade& t) {
    BeliefStore& beliefs = model.beliefs;
    const bool practice = beliefs.practice;
    const auto sell_oid = static_cast<std::uint64_t>(t.seller_order_id);
    const auto buy_oid = static_cast<std::uint64_t>(t.buyer_order_id);
    const std::string type =
        indexes(model.agent_type_of, t.seller_id) ? model.agent_type_of[t.seller_id] : std::string("M");

    const bool sell_found = beliefs.pending_sells.erase(sell_oid);
    const bool buy_found = beliefs.pending_buys.erase(buy_oid);
    if (!sell_found || !buy_found) {
        QORV_WARN(kStrategyTarget, "pending cleanup miss sell_found={} buy_found={} sell_oid={} buy_oid={}", sell_found,
                  buy_found, t.seller_order_id, t.buyer_order_id);
    }

    const std::uint32_t share = share_of(t);
    if (const SellRecord* rec = beliefs.sell_records.find(share)) {
        if (practice) {
            practice_count(beliefs.miu_s, rec->state, rec->action, 1);
        } else {
            update_miu_s(beliefs, static_cast<std::uint32_t>(rec->state), static_cast<std::uint32_t>(rec->action), 1);
        }
        beliefs.sell_records.erase(share);
    }

    if (const Purchase* bought = beliefs.purchases.find(share)) {
        const auto profit = static_cast<float>(t.price - bought->price);
        const std::uint64_t key = belief_key(static_cast<std::uint32_t>(bought->keys.tvalue_state),
                                             static_cast<std::uint32_t>(bought->keys.tvalue_action));
        if (!practice) {
            const auto prior_it = beliefs.tvalue_init.find(type);
            const float prior = prior_it != beliefs.tvalue_init.end() ? prior_it->second : 100.0F;
            TvalueEntry& e = *beliefs.tvalue[type].try_emplace(key, TvalueEntry{prior, 0.0F, 1, 1}).first;
            const auto n = static_cast<float>(e.weight);
            e.value = e.value * n / (n + 1.0F) + profit / (n + 1.0F);
            e.outcome_sum += profit;
            e.visits += 1;
            e.weight += 1;
        } else if (auto table = beliefs.tvalue.find(type); table != beliefs.tvalue.end()) {
            if (TvalueEntry* e = table->second.find(key)) {
                e->outcome_sum += profit;
                e->visits += 1;
            }
        }
    }

    if (const BuyRecord* rec = beliefs.buy_records.find(buy_oid)) {
        const BuyRecord keys = *rec;
        if (keys.state != 0 || keys.action != 0) {
            if (practice) {
                practice_count(beliefs.miu_b, keys.state, keys.action, 1);
            } else {
                update_miu_b(beliefs, static_cast<std::uint32_t>(keys.state), static_cast<std::uint32_t>(keys.action), 1);
            }
        }
        beliefs.purchases.insert_or_assign(share, Purchase{keys, t.price});
        beliefs.buy_records.erase(buy_oid);
    }
}

void learn_unfilled_sell(BaseModel& model, const FeedbackTrade& t) {
    BeliefStore& beliefs = model.beliefs;
    const std::uint32_t share = share_of(t);
    if (const SellRecord* rec = beliefs.sell_records.find(share)) {
        if (rec->withdrawn) {
            // Withdrawn when its time ran out: the agent did not wait for
            // the order to fill, so its end says nothing of its price.
        } else if (beliefs.practice) {
            practice_count(beliefs.miu_s, rec->state, rec->action, 0);
        } else {
            update_miu_s(beliefs, static_cast<std::uint32_t>(rec->state), static_cast<std::uint32_t>(rec->action), 0);
        }
        beliefs.sell_records.erase(share);
    }
    beliefs.pending_sells.erase(static_cast<std::uint64_t>(t.seller_order_id));
}

void learn_unfilled_buy(BaseModel& model, const FeedbackTrade& t) {
    BeliefStore& beliefs = model.beliefs;
    const auto oid = static_cast<std::uint64_t>(t.buyer_order_id);
    if (const BuyRecord* rec = beliefs.buy_records.find(oid)) {
        if (beliefs.practice) {
            practice_count(beliefs.miu_b, rec->state, rec->action, 0);
        } else {
            update_miu_b(beliefs, static_cast<std::uint32_t>(rec->state), static_cast<std::uint32_t>(rec->action), 0);
        }
        beliefs.buy_records.erase(oid);
    }
    beliefs.pending_buys.erase(oid);
}

// The engine no longer holds the order: a cancel found it gone (it filled
// or never rested), or a market order found nothing to fill. No later
// feedback will close its records, so they go now, and nothing is learnt
// from an end the trader did not observe. Its timer, if it has one left,
// runs out without a withdrawal.
void forget_ended(BaseModel& model, const FeedbackTrade& t) {
    BeliefStore& beliefs = model.beliefs;
    if (t.result_code == kBuyCancelFailed || t.result_code == kBuyMarketFailed) {
        const auto oid = static_cast<std::uint64_t>(t.buyer_order_id);
        beliefs.pending_buys.erase(oid);
        beliefs.buy_records.erase(oid);
        return;
    }
    const auto oid = static_cast<std::uint64_t>(t.seller_order_id);
    beliefs.pending_sells.erase(oid);
    const std::uint32_t share = share_of(t);
    if (const SellRecord* rec = beliefs.sell_records.find(share); rec != nullptr && rec->order_id == oid) {
        beliefs.sell_records.erase(share);
    }
}

bool has_slot(const EventScheduler& scheduler, std::uint64_t id) {
    return scheduler.buy_pool().slot_of(id) || scheduler.sell_pool().slot_of(id);
}

// The engine refused the message that named `order_id`. A refused
// withdrawal leaves the order live, as it was before: it may still fill, in
// the call auction's match above all, and is withdrawn again once the engine
// takes cancels. A refused order never reached the book: its records close
// without a lesson, as nothing was tried at its price.
void settle_refusal(BaseModel& model, const FeedbackRejection& r) {
    BeliefStore& beliefs = model.beliefs;
    const std::uint64_t id = r.order_id;
    const std::uint32_t share = order_id_share(id);
    if (beliefs.withdrawing.erase(id)) {
        if (SellRecord* rec = beliefs.sell_records.find(share); rec != nullptr && rec->order_id == id) {
            rec->withdrawn = false;
        }
        // A share's order withdrawn before its review keeps its own timer.
        if (!has_slot(model.scheduler, id)) beliefs.withdraw_again.push_back(id);
        return;
    }
    if (beliefs.pending_buys.erase(id)) {
        beliefs.buy_records.erase(id);
        model.scheduler.release_buy_slot(id);
    } else if (beliefs.pending_sells.erase(id)) {
        if (const SellRecord* rec = beliefs.sell_records.find(share); rec != nullptr && rec->order_id == id) {
            beliefs.sell_records.erase(share);
        }
        model.scheduler.release_sell_slot(id);
    }
    // Otherwise an order this population no longer knows: nothing to close.
}

// The engine takes cancels again: each order whose withdrawal it refused,
// or never answered, is due to be withdrawn at once, by the scheduler's
// timer as any expired order. One still timed, or no longer pending, is
// left as it is.
void withdraw_refused_again(BaseModel& model) {
    BeliefStore& beliefs = model.beliefs;
    for (const std::uint64_t id : beliefs.withdraw_again) {
        if (has_slot(model.scheduler, id)) continue;
        if (beliefs.pending_buys.contains(id)) {
            beliefs.withdrawing.erase(id);
            model.scheduler.alloc_buy_slot(id, 0);
        } else if (beliefs.pending_sells.contains(id)) {
            beliefs.withdrawing.erase(id);
            model.scheduler.alloc_sell_slot(id, order_id_share(id), 0);
        }
    }
    beliefs.withdraw_again.clear();
}

bool is_cancel_outcome(std::int32_t result_code) {
    return result_code == kSellEndedUnfilled || result_code == kBuyEndedUnfilled ||
           result_code == kSellCancelFailed || result_code == kBuyCancelFailed;
}

}  // namespace

void note_unanswered_withdrawal(BaseModel& model, std::uint64_t order_id) {
    if (model.beliefs.withdrawing.contains(order_id)) model.beliefs.withdraw_again.push_back(order_id);
}

void settle_feedback(BaseModel& model, const FeedbackFrame& feedback) {
    if (!feedback.is_map) return;
    if (feedback.has_book) {
        ladder_from_lob(feedback.bid_prices, feedback.bid_qtys, feedback.ask_prices, feedback.ask_qtys, model.ladder);
    }

    // Refusals first: at a change of session the engine refuses what waited
    // across it before the call auction's match fills anything.
    for (const FeedbackRejection& r : feedback.rejections) settle_refusal(model, r);

    for (const FeedbackTrade& t : feedback.trades) {
        if (t.result_code > 0) settle_holdings(model, t);
    }
    bool cancels_taken = false;
    for (const FeedbackTrade& t : feedback.trades) {
        if (t.result_code > 0) {
            model.beliefs.withdrawing.erase(static_cast<std::uint64_t>(t.seller_order_id));
            model.beliefs.withdrawing.erase(static_cast<std::uint64_t>(t.buyer_order_id));
            learn_fill(model, t);
            continue;
        }
        if (t.result_code == kSellEndedUnfilled) {
            learn_unfilled_sell(model, t);
        } else if (t.result_code == kBuyEndedUnfilled) {
            learn_unfilled_buy(model, t);
        } else if (t.result_code == kBuyCancelFailed || t.result_code == kSellCancelFailed ||
                   t.result_code == kBuyMarketFailed || t.result_code == kSellMarketFailed) {
            forget_ended(model, t);
        } else {
            continue;
        }
        // Each of these records names its order as both buyer and seller.
        model.beliefs.withdrawing.erase(static_cast<std::uint64_t>(t.seller_order_id));
        cancels_taken = cancels_taken || is_cancel_outcome(t.result_code);
    }
    if (cancels_taken && !model.beliefs.withdraw_again.empty()) withdraw_refused_again(model);
    for (const FeedbackTrade& t : feedback.trades) {
        if (t.result_code <= 0) continue;
        const std::uint32_t share = share_of(t);
        if (share < model.scheduler.share_count() && t.buyer_id >= 0 &&
            static_cast<std::uint64_t>(t.buyer_id) < model.scheduler.agent_count()) {
            model.scheduler.on_share_bought(share, static_cast<std::uint32_t>(t.buyer_id));
            model.scheduler.release_buy_slot(static_cast<std::uint64_t>(t.buyer_order_id));
        }
        model.scheduler.release_sell_slot(static_cast<std::uint64_t>(t.seller_order_id));
    }
}

}  // namespace qorv::trader
