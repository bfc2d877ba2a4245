/*
 * Takes one order through continuous trading: it records the order's intent, lets the book match
 * it, then turns the resulting events into counters, trade rows and price updates.
 * process_order_continuous drives this and hands each event that needs a record to record_trade,
 * which fills one row inside the pending feedback and copies it to persistence or the
 * subscription. The state lives in the Engine passed in, including the event buffer reused from
 * order to order. append_lob_changes stands apart: it touches no engine state and only translates
 * an order's events into book changes.
 */
#include "engine/order_processing.hpp"

#include "engine/engine.hpp"
#include "engine/feedback.hpp"
#include "persistence/persistence.hpp"
#include "subscription/emission.hpp"

namespace qorv::engine {

namespace {

// Buy is 0 and Sell is 1. The result codes in record_trade are computed from these two values, so
// changing them shifts those codes too.
std::uint8_t side_code(Side side) noexcept { return side == Side::Buy ? 0 : 1; }

// Adds `one` (0 or 1) to the buy or the sell counter by adding conditions,
// not by branching: an order's side is as random as the flow, and no branch
// on its way to here has met it, so a branch here would be mispredicted
// about every second time.
template <class Counter>
void count_by_side(Side side, bool one, Counter& buy, Counter& sell) noexcept {
    const bool is_buy = side == Side::Buy;
    // Exactly one of the two masks can be 1, and with `one` false both counters add 0.
    buy += one & is_buy;
    sell += one & !is_buy;
}

TradeIntentRow intent_row(const IncomingOrder& order, std::uint32_t price_scale, std::uint8_t rule_code) noexcept {
    TradeIntentRow row;
    row.sequence = order.sequence;
    row.order_id = order.order_id;
    row.trader_id = order.trader_id;
    row.stock_id = order.stock_id;
    row.side = side_code(order.side);
    // A cancel gets 0 here, the same as a limit order; only order_type_code below tells the two
    // apart.
    row.market_limit = std::holds_alternative<order_kind::Market>(order.kind) ? 1 : 0;
    row.order_type_code = std::holds_alternative<order_kind::Cancel>(order.kind) ? 1 : 0;
    // Only a limit order carries a price. For market orders and cancels the row keeps its default.
    if (const auto* limit = std::get_if<order_kind::Limit>(&order.kind)) {
        row.price = ticks_to_price(limit->price, price_scale);
    }
    row.quantity = order.quantity;
    row.timestamp = order.timestamp;
    row.current_rule = rule_code;
    return row;
}

// Adds the whole book as the batch's next row: the changes since the row
// before, or the whole book as the batch's first row.
void add_whole_book_row(LobSnapshotBatch& rows, BookDepth& depth, OrderBook& book, const IncomingOrder& order,
                        std::uint8_t rule_code) {
    rows.sequence.push_back(order.sequence);
    rows.stock_id.push_back(order.stock_id);
    rows.timestamp.push_back(order.timestamp);
    rows.current_rule.push_back(rule_code);
    // Must come before either branch below, as both read what catch_up leaves in `depth`.
    depth.catch_up(book);
    // change_ends gains its entry last, so while it is empty this is the batch's first row, which
    // needs the full image because no earlier row exists to build on.
    if (rows.change_ends.empty()) {
        depth.levels().append_image(rows.changes);
    } else {
        rows.changes.insert(rows.changes.end(), depth.changes().begin(), depth.changes().end());
    }
    // Each entry is the running end of a row's slice in `changes`: an image of 5 entries followed
    // by a row of 2 changes gives ends 5 and 7, so the second row owns indexes 5 and 6.
    rows.change_ends.push_back(rows.changes.size());
}

}  // namespace

const std::vector<MatchEvent>& process_order_continuous(Engine& engine, const IncomingOrder& order) {
    // One look at the subscription and one at the persistence run serve the
    // whole order: most runs have neither, and their orders then pass every
    // step below for them on these two flags.
    SubscriptionState& subscription = engine.subscription;
    const bool subscribed = subscription.subscription.has_value();
    const bool persisting = engine.persistence_runtime.has_value();
    // Runs before anything of this order is handed to the subscription, while the order's
    // timestamp can still be compared with what was collected earlier.
    if (subscribed) flush_same_timestamp(engine, order.timestamp);

    const std::uint8_t rule_code = trading_rule_code(engine.rule);

    if (subscribed && subscription.collects_intents()) {
        // The subscription's copy always carries rule code 0.
        record_subscription_intent(engine, intent_row(order, engine.price_scale, 0));
    }

    if (persisting && persistence_stream_active(engine, PersistenceStream::TradeIntents)) {
        engine.pending_intent_rows.push_back(intent_row(order, engine.price_scale, rule_code));
    }

    // Cancels count here, but not in buy_init and sell_init below.
    ++engine.orders_since_monitor;
    count_by_side(order.side, !std::holds_alternative<order_kind::Cancel>(order.kind), engine.stats_delta.buy_init,
                  engine.stats_delta.sell_init);

    std::vector<MatchEvent>& events = engine.match_events;
    // The buffer is the one returned to the caller, so from here on the reference from the
    // previous call no longer shows that order's events. Clearing keeps the capacity for reuse.
    events.clear();
    engine.book.apply_order(engine.matching, order, events);

    const bool is_market = std::holds_alternative<order_kind::Market>(order.kind);
    for (const MatchEvent& event : events) {
        // Accepted and Rested make no record and only count as processed:
        // counted here, most orders need no call per event.
        if (event.kind == MatchEventKind::Accepted || event.kind == MatchEventKind::Rested) {
            // Counts events rather than orders, as record_trade does: an order that yields
            // Accepted and two fills adds 3.
            ++engine.stats.total_orders_processed;
            continue;
        }
        record_trade(engine, event, is_market, order.sequence, order.trader_id, order.stock_id, order.timestamp,
                     order.side);
    }

    // Taken after matching, so the row shows the book as this order left it.
    if (persisting && persistence_stream_active(engine, PersistenceStream::LobSnapshots) &&
        (std::holds_alternative<rule::Continuous>(engine.rule) ||
         std::holds_alternative<rule::PoolCollect>(engine.rule))) {
        add_whole_book_row(engine.pending_lob_rows, engine.recorded_depth, engine.book, order, rule_code);
    }

    ++engine.orders_since_feedback;
    // Set even when the order produced no events; the end of a batch looks at this flag to decide
    // whether feedback goes out.
    engine.feedback_pending = true;

    if (subscribed) record_subscription_order(engine, order, events);

    return events;
}

void record_trade(Engine& engine, const MatchEvent& event, bool incoming_is_market, std::uint64_t sequence,
                  std::uint32_t trader_id, std::uint16_t stock_id, std::uint64_t timestamp, Side side) {
    FeedbackStats& stats = engine.stats;
    ++stats.total_orders_processed;
    // Has to return before next_feedback_trade, which would otherwise take a feedback row for an
    // event that makes no record.
    if (event.kind == MatchEventKind::Accepted || event.kind == MatchEventKind::Rested) return;

    // Built where the pending feedback keeps it; the other lists copy it.
    TradeRecordRow& row = next_feedback_trade(engine);
    // These fields are common to all kinds; the switch adds the rest. A field that a case does not
    // write keeps whatever next_feedback_trade handed out.
    row.sequence = sequence;
    row.stock_id = stock_id;
    row.timestamp = timestamp;

    // Only fills can set this, so cancels and failures reach the feedback and the subscription but
    // not pending_trade_rows.
    bool persist = false;
    switch (event.kind) {
        case MatchEventKind::Accepted:
        case MatchEventKind::Rested: break;

        case MatchEventKind::FullFill:
        case MatchEventKind::PartialFill: {
            const double price = ticks_to_price(event.price, engine.price_scale);
            // Together with sum_price_qty this gives the volume-weighted price in ticks: 10 at 500
            // and 30 at 502 make 20060 over 40, or 501.5.
            stats.total_volume += event.quantity;
            // Ticks, not price units; wraps like every counter.
            stats.sum_price_qty += static_cast<std::uint64_t>(event.price) * event.quantity;
            ++engine.total_trades;
            ++engine.trades_since_monitor;

            // Overwritten by each fill, so after an order that fills several times these hold its
            // last one.
            engine.last_trade_price = price;
            engine.last_trade_quantity = event.quantity;
            engine.last_trade_side = event.side;
            PriceUpdate& update = next_price_update(engine.price_updates);
            update.stock_id = event.stock_id;
            update.last_price = price;
            update.last_quantity = event.quantity;
            update.side = event.side;
            update.timestamp = timestamp;
            update.sequence = sequence;

            count_by_side(event.side, true, stats.aggressor_buy, stats.aggressor_sell);
            if (incoming_is_market) {
                ++stats.trades_market_limit;
                ++engine.stats_delta.ml_trades;
                // A buying market order gives 0 ^ 3 = 3, a selling one 1 ^ 3 = 2; fills of limit
                // orders give 1 for both sides.
                row.result_code = static_cast<std::int8_t>(side_code(event.side) ^ 3);
            } else {
                ++stats.trades_limit_limit;
                ++engine.stats_delta.ll_trades;
                row.result_code = 1;
            }
            row.trade_id = event.trade_id;
            row.price = price;
            row.quantity = event.quantity;
            row.buyer_id = event.buyer_trader_id;
            row.seller_id = event.seller_trader_id;
            row.buyer_order_id = event.buyer_order_id;
            row.seller_order_id = event.seller_order_id;
            row.aggressor_side = side_code(event.side);
            persist = engine.persistence_runtime && persistence_stream_active(engine, PersistenceStream::TradeRecords);
            break;
        }

        case MatchEventKind::CancelSuccess:
            ++stats.cancels_success;
            count_by_side(event.side, true, engine.stats_delta.cancel_suc_b, engine.stats_delta.cancel_suc_s);
            // Buy gives -2 and sell -1. The subtraction is done in int, so the unsigned side code
            // does not wrap.
            row.result_code = static_cast<std::int8_t>(side_code(event.side) - 2);
            row.aggressor_side = side_code(event.side);
            // Both sides carry the same order and trader, so aggressor_side is what tells which
            // side the cancelled order was on.
            row.buyer_order_id = row.seller_order_id = event.resting_order_id;
            row.buyer_id = row.seller_id = trader_id;
            row.quantity = event.quantity;
            break;

        case MatchEventKind::CancelFail:
            // The code is -6 for a buy and -5 for a sell.
            ++stats.cancels_failed;
            // The event names no side: the cancel message's own side counts.
            row.result_code = static_cast<std::int8_t>(side_code(side) - 6);
            row.aggressor_side = side_code(side);
            row.buyer_order_id = row.seller_order_id = event.order_id;
            break;

        case MatchEventKind::MarketFail:
            ++stats.market_orders_failed;
            count_by_side(event.side, true, engine.stats_delta.market_fail_b, engine.stats_delta.market_fail_s);
            // Buy gives -10 and sell -9.
            row.result_code = static_cast<std::int8_t>(side_code(event.side) - 10);
            row.aggressor_side = side_code(event.side);
            row.buyer_order_id = row.seller_order_id = event.order_id;
            row.buyer_id = row.seller_id = trader_id;
            row.quantity = event.quantity;
            break;
    }

    // Both copies wait until the switch has finished the row.
    if (persist) engine.pending_trade_rows.push_back(row);
    if (engine.subscription.collects_trade_records()) record_subscription_trade(engine, row);
}

void append_lob_changes(const IncomingOrder& order, const std::vector<MatchEvent>& events,
                        std::uint32_t price_scale, std::vector<LobChange>& out) {
    // A fill takes from orders resting opposite the incoming one, so one side serves all fills of
    // the order.
    const Side resting_side = order.side == Side::Buy ? Side::Sell : Side::Buy;
    for (const MatchEvent& event : events) {
        switch (event.kind) {
            case MatchEventKind::FullFill:
            case MatchEventKind::PartialFill: {
                const double price = ticks_to_price(event.price, price_scale);
                // resting_filled decides, not the event kind. Fills of 30 with it set and 20
                // without become a Remove of 30 and a Modify of -20.
                if (event.resting_filled) {
                    out.push_back(change::Remove{resting_side, price, event.quantity, event.resting_order_id,
                                                 RemovalReason::Filled});
                } else {
                    // The quantity is a delta, made signed before it is negated so that an
                    // unsigned value cannot wrap.
                    out.push_back(change::Modify{resting_side, price, -static_cast<std::int64_t>(event.quantity),
                                                 event.resting_order_id});
                }
                break;
            }
            case MatchEventKind::Rested:
                // The price comes from the order, the quantity from the event, which may be less
                // than the order asked for.
                if (const auto* limit = std::get_if<order_kind::Limit>(&order.kind)) {
                    out.push_back(change::Add{order.side, ticks_to_price(limit->price, price_scale), event.quantity,
                                              event.order_id});
                }
                break;
            case MatchEventKind::CancelSuccess:
                // The price is a fixed 0.0, so a reader has to find the entry by its order id.
                out.push_back(
                    change::Remove{event.side, 0.0, event.quantity, event.resting_order_id, RemovalReason::Cancelled});
                break;
            // These leave the book's resting orders as they were.
            case MatchEventKind::Accepted:
            case MatchEventKind::CancelFail:
            case MatchEventKind::MarketFail: break;
        }
    }
}

}  // namespace qorv::engine
