/*
 * Checks how settle_feedback applies the engine's answers to the model: fills, orders that ended,
 * the price book and refusals. The tests set up orders in the belief store and the scheduler, pass
 * in a hand-built frame, and read back what moved and what was learned. An order's state is spread
 * over the pending tables, the records (a sell's keyed by share, a buy's by order id), the
 * withdrawing table and the scheduler's timer slots, and settlement has to keep these in step. The
 * later tests follow a refused or unanswered withdrawal until it goes out again or its order
 * fills.
 */
#include "model/settlement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "../support/model_config.hpp"
#include "agents/actions.hpp"

namespace qorv::trader {
namespace {

using test::model_config;

// Three agents with two shares each: share k belongs to agent k mod 3.
struct Market {
    BaseModel model = new_base_model(model_config(3, 2));
    // The share is part of a sell's id, and a trade sets no share of its own, so settlement learns
    // from the id which share changed hands. buy_oid gives one fixed id per agent; a test that
    // needs another one calls make_order_id itself.
    std::uint64_t sell_oid(std::uint32_t agent, std::uint32_t share) { return make_order_id(agent, 5, share, 1); }
    std::uint64_t buy_oid(std::uint32_t agent) { return make_order_id(agent, 5, 0, 2); }
};

FeedbackTrade fill(std::int32_t buyer, std::int32_t seller, std::uint64_t buy_oid, std::uint64_t sell_oid, double price) {
    FeedbackTrade t;
    t.result_code = 1;
    t.buyer_id = buyer;
    t.seller_id = seller;
    // The trade holds order ids as signed numbers and the belief tables hold them as unsigned
    // ones; the cast keeps the bits, so the id is found again.
    t.buyer_order_id = static_cast<std::int64_t>(buy_oid);
    t.seller_order_id = static_cast<std::int64_t>(sell_oid);
    t.price = price;
    t.quantity = 1;
    return t;
}

FeedbackFrame frame_of(std::vector<FeedbackTrade> trades) {
    FeedbackFrame f;
    f.is_map = true;
    f.trades = std::move(trades);
    return f;
}

// Every agent's share count equals the shares the share table gives it.
void expect_consistent_holdings(const BaseModel& m) {
    std::vector<std::uint32_t> owned(m.agent_count, 0);
    for (const std::uint16_t owner : m.shares.owner) ++owned[owner];
    for (std::size_t a = 0; a < m.agent_count; ++a) EXPECT_EQ(m.assets.shares_held[a], owned[a]) << "agent " << a;
    EXPECT_EQ(std::accumulate(m.assets.shares_held.begin(), m.assets.shares_held.end(), 0U), m.share_count);
}

TEST(SettleFeedback, a_fill_moves_cash_shares_and_ownership_and_teaches_both_sides) {
    Market mk;
    BaseModel& m = mk.model;
    m.sim_time = 77;
    const std::uint64_t sell = mk.sell_oid(1, 4), buy = mk.buy_oid(0);
    m.beliefs.pending_sells.insert_or_assign(sell, PendingOrder{});
    m.beliefs.pending_buys.insert_or_assign(buy, PendingOrder{});
    // The sell's choice (1, 2) is found through share 4, the buy's through its order id. The buy
    // record's first pair (3, 4) is what the fill credits in miu_b; its second pair stays with the
    // purchase until the share is sold again.
    m.beliefs.sell_records.insert_or_assign(4, SellRecord{1, 2, sell});
    m.beliefs.buy_records.insert_or_assign(buy, BuyRecord{3, 4, 5, 6});

    settle_feedback(m, frame_of({fill(0, 1, buy, sell, 120.0)}));

    EXPECT_EQ(m.shares.owner[4], 0);
    EXPECT_EQ(m.shares.buy_price[4], 120.0F);
    EXPECT_EQ(m.shares.bought_at[4], 77U);
    EXPECT_DOUBLE_EQ(m.assets.cash[0], 10000.0 - 120.0);
    EXPECT_DOUBLE_EQ(m.assets.cash[1], 10000.0 + 120.0);
    EXPECT_EQ(m.assets.shares_held[0], 3);
    EXPECT_EQ(m.assets.shares_held[1], 1);
    expect_consistent_holdings(m);

    EXPECT_TRUE(m.beliefs.pending_sells.empty());
    EXPECT_TRUE(m.beliefs.pending_buys.empty());
    EXPECT_FALSE(m.beliefs.sell_records.contains(4));
    EXPECT_FALSE(m.beliefs.buy_records.contains(buy));
    EXPECT_EQ(m.beliefs.miu_s.at(belief_key(1, 2)).outcome_sum, 1);
    EXPECT_EQ(m.beliefs.miu_b.at(belief_key(3, 4)).outcome_sum, 1);
    EXPECT_DOUBLE_EQ(m.beliefs.purchases.at(4).price, 120.0);
    ASSERT_EQ(m.market.trade_bars().size(), 1U);
    EXPECT_EQ(m.market.trade_bars()[0], (TradeBar{77, 120.0, 120.0, 1, 0}));
    EXPECT_EQ(m.market.recent_trades(), (std::vector<RecentTrade>{{77, 120.0, 0, 1}}));
}

TEST(SettleFeedback, resale_values_the_share_against_its_purchase) {
    Market mk;
    BaseModel& m = mk.model;
    // Stands for the earlier buy of share 4 at 100. Its second pair (8, 9) is the key under which
    // the resale is valued, in the table of the seller's type.
    m.beliefs.purchases.insert_or_assign(4, Purchase{BuyRecord{0, 0, 8, 9}, 100.0});
    settle_feedback(m, frame_of({fill(0, 1, mk.buy_oid(0), mk.sell_oid(1, 4), 120.0)}));
    const TvalueEntry& e = m.beliefs.tvalue.at(m.agent_type_of[1]).at(belief_key(8, 9));
    // Prior 100 with weight 1, profit 20: 100/2 + 20/2.
    EXPECT_FLOAT_EQ(e.value, 60.0F);
    EXPECT_EQ(e.visits, 2U);
    EXPECT_EQ(e.weight, 2U);
}

TEST(SettleFeedback, a_seller_without_shares_moves_no_cash) {
    Market mk;
    BaseModel& m = mk.model;
    // The share table still gives agent 1 share 4, so the two disagree: the owner changes below,
    // while cash and share counts, which depend on the seller's count, stay as they were.
    m.assets.shares_held[1] = 0;
    settle_feedback(m, frame_of({fill(0, 1, mk.buy_oid(0), mk.sell_oid(1, 4), 120.0)}));
    EXPECT_EQ(m.shares.owner[4], 0);
    EXPECT_DOUBLE_EQ(m.assets.cash[0], 10000.0);
    EXPECT_DOUBLE_EQ(m.assets.cash[1], 10000.0);
    EXPECT_EQ(m.assets.shares_held[0], 2);
}

TEST(SettleFeedback, ends_of_orders_close_their_records) {
    struct Case {
        const char* name;
        std::int32_t code;
        bool learns;
        bool withdrawn = false;  // the sell's resting time ran out and its withdrawal went out
    };
    // Each row must clear the order's entries, yet only an order that ends unfilled teaches. A
    // failed cancel or a failed market order leaves the belief tables alone, and so does an
    // unfilled sell whose record is marked withdrawn.
    for (const Case c : {Case{"sell unfilled", kSellEndedUnfilled, true}, Case{"buy unfilled", kBuyEndedUnfilled, true},
                         Case{"expired sell unfilled", kSellEndedUnfilled, false, true},
                         Case{"sell cancel failed", kSellCancelFailed, false},
                         Case{"buy cancel failed", kBuyCancelFailed, false},
                         Case{"market sell failed", kSellMarketFailed, false},
                         Case{"market buy failed", kBuyMarketFailed, false}}) {
        Market mk;
        BaseModel& m = mk.model;
        const bool sell_side =
            c.code == kSellEndedUnfilled || c.code == kSellCancelFailed || c.code == kSellMarketFailed;
        const std::uint64_t oid = sell_side ? mk.sell_oid(1, 4) : mk.buy_oid(0);
        m.beliefs.withdrawing.insert_or_assign(oid, {});
        if (sell_side) {
            m.beliefs.pending_sells.insert_or_assign(oid, PendingOrder{});
            m.beliefs.sell_records.insert_or_assign(4, SellRecord{1, 2, oid, c.withdrawn});
        } else {
            m.beliefs.pending_buys.insert_or_assign(oid, PendingOrder{});
            m.beliefs.buy_records.insert_or_assign(oid, BuyRecord{1, 2, 0, 0});
        }
        FeedbackTrade t;
        t.result_code = c.code;
        // Both id fields get the same order, since such an answer concerns one order; the result
        // code tells which side it was on.
        t.buyer_order_id = t.seller_order_id = static_cast<std::int64_t>(oid);
        settle_feedback(m, frame_of({t}));

        EXPECT_TRUE(m.beliefs.pending_sells.empty()) << c.name;
        EXPECT_TRUE(m.beliefs.pending_buys.empty()) << c.name;
        EXPECT_TRUE(m.beliefs.sell_records.empty()) << c.name;
        EXPECT_TRUE(m.beliefs.buy_records.empty()) << c.name;
        EXPECT_TRUE(m.beliefs.withdrawing.empty()) << c.name;
        const BeliefTable& table = sell_side ? m.beliefs.miu_s : m.beliefs.miu_b;
        EXPECT_EQ(table.contains(belief_key(1, 2)), c.learns) << c.name;
        EXPECT_DOUBLE_EQ(m.assets.cash[0], 10000.0) << c.name;
    }
}

TEST(SettleFeedback, the_book_replaces_the_ladder_only_when_whole) {
    Market mk;
    BaseModel& m = mk.model;
    FeedbackFrame f;
    f.is_map = true;
    f.has_book = true;
    f.bid_prices = {100.0, 99.0};
    f.bid_qtys = {5, 3};
    f.ask_prices = {101.0, 102.0};
    f.ask_qtys = {2, 4};
    settle_feedback(m, f);
    // The ladder runs from the highest price to the lowest: asks in reverse with negative
    // quantities, then bids as they came. The ask of 4 at 102 becomes -4 at the top.
    EXPECT_EQ(m.ladder.prices, (std::vector<double>{102.0, 101.0, 100.0, 99.0}));
    EXPECT_EQ(m.ladder.quantities, (std::vector<std::int32_t>{-4, -2, 5, 3}));

    const PriceLadder before = m.ladder;
    f.has_book = false;
    f.bid_prices = {1.0};
    settle_feedback(m, f);
    EXPECT_EQ(m.ladder, before);
    FeedbackFrame not_a_map;
    not_a_map.has_book = true;
    settle_feedback(m, not_a_map);
    EXPECT_EQ(m.ladder, before);
}

TEST(SettleFeedback, out_of_range_ids_skip_only_what_needs_them) {
    Market mk;
    BaseModel& m = mk.model;
    // With three agents, buyer -1 and seller 99 are both out of range: no cash or share count may
    // be touched through them, but the trade still joins the recent trades.
    settle_feedback(m, frame_of({fill(-1, 99, mk.buy_oid(0), mk.sell_oid(1, 4), 120.0)}));
    EXPECT_DOUBLE_EQ(m.assets.cash[0], 10000.0);
    EXPECT_EQ(m.market.recent_trades().size(), 1U);
    EXPECT_EQ(m.assets.shares_held, std::vector<std::uint16_t>(3, 2));
}

// ---- refusals --------------------------------------------------------------------------

FeedbackFrame refusal_of(std::uint64_t order_id, std::uint8_t reason) {
    FeedbackFrame f;
    f.is_map = true;
    f.rejections.push_back(FeedbackRejection{order_id, order_id_agent(order_id), reason, 5, 300'000'000});
    return f;
}

// The answer to an order of another agent's whose withdrawal the engine
// carried out.
FeedbackFrame cancel_carried_out(std::uint64_t buy_oid) {
    FeedbackTrade t;
    // A withdrawal that was carried out comes back with the same code as a buy that ended
    // unfilled, and settlement takes it as the sign that cancels are accepted again.
    t.result_code = kBuyEndedUnfilled;
    t.buyer_order_id = t.seller_order_id = static_cast<std::int64_t>(buy_oid);
    return frame_of({t});
}

// An order of agent 1's as the decision step leaves it: pending, recorded
// and timed; with `withdrawal`, its withdrawal has gone out, and with
// `expired` its time ran out (no timer left, a sell's record marked).
std::uint64_t live_order(Market& mk, bool sell, bool withdrawal, bool expired) {
    BeliefStore& b = mk.model.beliefs;
    EventScheduler& scheduler = mk.model.scheduler;
    const std::uint64_t oid = sell ? mk.sell_oid(1, 4) : mk.buy_oid(1);
    if (sell) {
        b.pending_sells.insert_or_assign(oid, PendingOrder{});
        // The mark needs both flags: a withdrawal sent before the time ran out leaves the record
        // unmarked.
        b.sell_records.insert_or_assign(4, SellRecord{1, 2, oid, withdrawal && expired});
        scheduler.alloc_sell_slot(oid, 4, 240);
    } else {
        b.pending_buys.insert_or_assign(oid, PendingOrder{});
        b.buy_records.insert_or_assign(oid, BuyRecord{1, 2, 3, 4});
        scheduler.alloc_buy_slot(oid, 240);
    }
    if (withdrawal) b.withdrawing.insert_or_assign(oid, {});
    // The slot is taken and then released, so an expired order is still pending but has no timer
    // that would bring it up again.
    if (expired) sell ? scheduler.release_sell_slot(oid) : scheduler.release_buy_slot(oid);
    return oid;
}

bool timed(const BaseModel& m, std::uint64_t oid) {
    return m.scheduler.buy_pool().slot_of(oid) || m.scheduler.sell_pool().slot_of(oid);
}

TEST(SettleFeedback, a_refused_order_closes_and_a_refused_withdrawal_leaves_its_order_live) {
    struct Case {
        const char* name;
        bool sell;
        bool withdrawal;  // what the refusal refused: the order's withdrawal, else the order itself
        bool expired;
        std::uint8_t reason;
        bool withdrawn_again;  // whether it waits to be withdrawn once cancels are taken
    };
    const Case cases[] = {
        {"buy that waited across a session change", false, false, false, 1, false},
        {"buy while the market is closed", false, false, false, 2, false},
        {"sell while cancels are forbidden", true, false, false, 3, false},
        {"withdrawal of an expired buy, auction collecting", false, true, true, 3, true},
        {"withdrawal of an expired sell, auction collecting", true, true, true, 3, true},
        {"withdrawal of an expired sell, market closed", true, true, true, 2, true},
        {"withdrawal that waited across a session change", false, true, true, 1, true},
        {"withdrawal of a share's order before its review", true, true, false, 3, false},
    };
    for (const Case& c : cases) {
        Market mk;
        BaseModel& m = mk.model;
        const std::uint64_t oid = live_order(mk, c.sell, c.withdrawal, c.expired);
        settle_feedback(m, refusal_of(oid, c.reason));

        const BeliefStore& b = m.beliefs;
        EXPECT_FALSE(b.withdrawing.contains(oid)) << c.name;
        // A refused withdrawal leaves the order itself standing, so its pending entry and its
        // record stay; when the order is what was refused, both go.
        const bool live = c.withdrawal;
        EXPECT_EQ(c.sell ? b.pending_sells.contains(oid) : b.pending_buys.contains(oid), live) << c.name;
        if (c.sell) {
            EXPECT_EQ(b.sell_records.contains(4), live) << c.name;
            if (live) {
                // The withdrawn mark is cleared even if it was set, so a later fill or end of this
                // sell is treated like that of one never withdrawn.
                EXPECT_EQ(b.sell_records.at(4), (SellRecord{1, 2, oid, false})) << c.name;
            }
        } else {
            EXPECT_EQ(b.buy_records.contains(oid), live) << c.name;
        }
        // A refused order gives up its slot, and an expired one has none left, so a timer remains
        // only where a withdrawal was refused before the order's time ran out.
        EXPECT_EQ(timed(m, oid), c.withdrawal && !c.expired) << c.name;
        // What decides is the expired timer, not the reason code: reasons 1, 2 and 3 all lead into
        // this list. An order whose timer still runs needs no place in it, as the timer will bring
        // it up again.
        EXPECT_EQ(b.withdraw_again, (c.withdrawn_again ? std::vector<std::uint64_t>{oid} : std::vector<std::uint64_t>{}))
            << c.name;
        // A refusal teaches nothing, and moves nothing.
        EXPECT_TRUE(b.miu_b.empty() && b.miu_s.empty()) << c.name;
        EXPECT_EQ(m.shares.owner[4], 1) << c.name;
    }
}

TEST(SettleFeedback, a_refusal_of_an_order_no_longer_known_changes_nothing) {
    Market mk;
    settle_feedback(mk.model, refusal_of(mk.buy_oid(2), 3));
    EXPECT_TRUE(mk.model.beliefs.withdraw_again.empty());
    EXPECT_TRUE(mk.model.beliefs.pending_buys.empty());
}

TEST(SettleFeedback, refused_withdrawals_go_out_again_once_the_engine_carries_one_out) {
    Market mk;
    BaseModel& m = mk.model;
    const std::uint64_t buy = live_order(mk, false, true, true);
    const std::uint64_t sell = live_order(mk, true, true, true);
    settle_feedback(m, refusal_of(buy, 3));
    settle_feedback(m, refusal_of(sell, 3));
    ASSERT_EQ(m.beliefs.withdraw_again.size(), 2U);

    // Answers that carry out no withdrawal leave them waiting.
    settle_feedback(m, frame_of({}));
    EXPECT_EQ(m.beliefs.withdraw_again.size(), 2U);
    EXPECT_FALSE(timed(m, buy) || timed(m, sell));

    // Another agent's withdrawal is carried out: cancels are taken again, and
    // both orders fall due at once, at this very tick.
    const std::uint64_t other = make_order_id(2, 5, 0, 3);
    // Pending, but with no withdrawing entry and no record: the result code in its answer is
    // enough to release the waiting ones.
    m.beliefs.pending_buys.insert_or_assign(other, PendingOrder{});
    settle_feedback(m, cancel_carried_out(other));
    EXPECT_TRUE(m.beliefs.withdraw_again.empty());
    // Due at once means due in zero ticks, so the next step hands out both events without moving
    // sim_time.
    const std::uint64_t tick = m.sim_time;
    std::vector<SchedulerEvent> due;
    next_event_and_advance(m, due);
    EXPECT_EQ(m.sim_time, tick);
    std::vector<std::uint64_t> withdrawn;
    DecisionRng rng{kFixedSeed};
    while (!due.empty()) {
        const SchedulerEvent event = due.back();
        due.pop_back();
        // agent_step may return no order for an event; the ones it returns here must be
        // withdrawals, type code 1, under the ids of the orders they take back.
        if (const std::optional<AgentOrder> order = agent_step(m, event, rng)) {
            EXPECT_EQ(order->order_type_code, 1U);
            withdrawn.push_back(order->order_id);
        }
    }
    std::sort(withdrawn.begin(), withdrawn.end());
    std::vector<std::uint64_t> expected = {buy, sell};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(withdrawn, expected);
}

TEST(SettleFeedback, a_withdrawal_never_answered_goes_out_again_unless_its_answer_comes_first) {
    Market mk;
    BaseModel& m = mk.model;
    const std::uint64_t answered_late = live_order(mk, false, true, true);
    const std::uint64_t lost = make_order_id(2, 5, 0, 9);
    m.beliefs.pending_buys.insert_or_assign(lost, PendingOrder{});
    m.beliefs.buy_records.insert_or_assign(lost, BuyRecord{});
    // Its withdrawal is out and it has no timer, so without the note below nothing would bring it
    // up again.
    m.beliefs.withdrawing.insert_or_assign(lost, {});
    note_unanswered_withdrawal(m, answered_late);
    note_unanswered_withdrawal(m, lost);
    note_unanswered_withdrawal(m, mk.buy_oid(0));  // no withdrawal of it went out

    // The late answer carries the first one out, and shows cancels taken.
    settle_feedback(m, cancel_carried_out(answered_late));
    EXPECT_FALSE(m.beliefs.pending_buys.contains(answered_late));
    EXPECT_FALSE(timed(m, answered_late));
    EXPECT_TRUE(timed(m, lost));
    EXPECT_FALSE(m.beliefs.withdrawing.contains(lost)) << "its withdrawal may go out again";
}

TEST(SettleFeedback, a_sell_whose_withdrawal_was_refused_fills_as_its_agents_own_sale) {
    Market mk;
    BaseModel& m = mk.model;
    const std::uint64_t sell = live_order(mk, true, true, true);
    const std::uint64_t buy = mk.buy_oid(0);
    m.beliefs.pending_buys.insert_or_assign(buy, PendingOrder{});
    // The refusal clears the record's withdrawn mark but keeps the record, so the fill still finds
    // the choice (1, 2) through share 4 and credits it.
    settle_feedback(m, refusal_of(sell, 3));
    // The call auction's match fills it.
    settle_feedback(m, frame_of({fill(0, 1, buy, sell, 120.0)}));

    EXPECT_EQ(m.shares.owner[4], 0);
    EXPECT_DOUBLE_EQ(m.assets.cash[1], 10000.0 + 120.0);
    expect_consistent_holdings(m);
    EXPECT_TRUE(m.beliefs.pending_sells.empty());
    EXPECT_FALSE(m.beliefs.sell_records.contains(4));
    EXPECT_EQ(m.beliefs.miu_s.at(belief_key(1, 2)).outcome_sum, 1) << "the fill credits the sell's own choice";
}

}  // namespace
}  // namespace qorv::trader
