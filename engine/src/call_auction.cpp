#include "call_auction.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "engine/engine.hpp"
#include "engine/feedback.hpp"
#include "engine/order_processing.hpp"
#include "persistence/persistence.hpp"

namespace qorv::engine {

namespace {

// Rejection reason of a cancel refused while cancels are not allowed.
constexpr std::uint8_t reject_cancel_forbidden = 3;

const order_kind::Limit* as_limit(const IncomingOrder& entry) noexcept {
    return std::get_if<order_kind::Limit>(&entry.kind);
}

std::int64_t limit_price(const IncomingOrder& entry) noexcept { return as_limit(entry)->price; }

// Folds one side's limit entries, already ascending by price, into `levels`
// (also ascending), merging equal prices.
template <class It>
void merge_side_into(std::vector<PoolDepthLevel>& levels, It first, It last, bool buy) {
    std::vector<PoolDepthLevel> merged;
    merged.reserve(levels.size() + static_cast<std::size_t>(std::distance(first, last)));
    auto lv = levels.begin();
    auto append = [&](std::int64_t price, std::uint64_t quantity) {
        if (merged.empty() || merged.back().price != price) {
            merged.push_back(PoolDepthLevel{price, 0, 0});
        }
        (buy ? merged.back().buy_quantity : merged.back().sell_quantity) += quantity;
    };
    for (; first != last; ++first) {
        const std::int64_t price = limit_price(*first);
        while (lv != levels.end() && lv->price < price) {
            merged.push_back(*lv++);
        }
        if (lv != levels.end() && lv->price == price) {
            merged.push_back(*lv++);
        }
        append(price, first->quantity);
    }
    merged.insert(merged.end(), lv, levels.end());
    levels = std::move(merged);
}

}  // namespace

ClearingPoint find_clearing_point(std::span<const PoolDepthLevel> levels, std::uint64_t total_sell) noexcept {
    // Found from the top: the crossing (the first price, going up, where
    // supply meets demand) lies where the asks begin, and a pool holds far
    // more bid prices below it than ask prices above; going up from the
    // bottom passed every bid price on every order.
    std::size_t crossing = levels.size();  // none
    std::uint64_t crossing_bought = 0;
    std::uint64_t sold_below = total_sell;  // sells under the crossing
    std::uint64_t sold = total_sell;        // sells at or under levels[j]
    std::uint64_t bought = 0;               // buys at or above levels[j]
    for (std::size_t j = levels.size(); j-- > 0;) {
        bought += levels[j].buy_quantity;
        if (sold < bought) break;
        crossing = j;
        crossing_bought = bought;
        sold -= levels[j].sell_quantity;
        sold_below = sold;
    }
    ClearingPoint best;
    // Under the crossing the volume is the supply: greatest, lowest price
    // first, at the last price under it that adds any.
    if (sold_below > 0) {
        std::size_t j = crossing;
        while (levels[--j].sell_quantity == 0) {
        }
        best.volume = sold_below;
        best.price = levels[j].price;
    }
    // At the crossing the volume is the demand; on equal volumes the lower
    // price stays.
    if (crossing < levels.size() && crossing_bought > best.volume) {
        best.volume = crossing_bought;
        best.price = levels[crossing].price;
    }
    return best;
}

void PoolDepth::add(const IncomingOrder& entry) {
    ++entry_count_;
    const order_kind::Limit* limit = as_limit(entry);
    if (limit == nullptr) {
        return;
    }
    auto it = std::lower_bound(levels_.begin(), levels_.end(), limit->price,
                               [](const PoolDepthLevel& level, std::int64_t price) { return level.price < price; });
    if (it == levels_.end() || it->price != limit->price) {
        it = levels_.insert(it, PoolDepthLevel{limit->price, 0, 0});
    }
    if (entry.side == Side::Buy) {
        it->buy_quantity += entry.quantity;
    } else {
        it->sell_quantity += entry.quantity;
        total_sell_ += entry.quantity;
    }
}

void PoolDepth::rebuild(std::span<const IncomingOrder> pool) {
    std::vector<PoolDepthLevel> points;
    points.reserve(pool.size());
    total_sell_ = 0;
    for (const IncomingOrder& entry : pool) {
        if (const order_kind::Limit* limit = as_limit(entry)) {
            if (entry.side == Side::Buy) {
                points.push_back(PoolDepthLevel{limit->price, entry.quantity, 0});
            } else {
                points.push_back(PoolDepthLevel{limit->price, 0, entry.quantity});
                total_sell_ += entry.quantity;
            }
        }
    }
    std::sort(points.begin(), points.end(),
              [](const PoolDepthLevel& a, const PoolDepthLevel& b) { return a.price < b.price; });
    levels_.clear();
    for (const PoolDepthLevel& point : points) {
        if (levels_.empty() || levels_.back().price != point.price) {
            levels_.push_back(point);
        } else {
            levels_.back().buy_quantity += point.buy_quantity;
            levels_.back().sell_quantity += point.sell_quantity;
        }
    }
    entry_count_ = pool.size();
}

void PoolDepth::clear() noexcept {
    levels_.clear();
    total_sell_ = 0;
    entry_count_ = 0;
}

UncrossOutcome match_pool(std::vector<IncomingOrder> entries, std::uint64_t& auction_trade_counter,
                          std::uint64_t now) {
    UncrossOutcome outcome;
    std::vector<IncomingOrder> buys;
    std::vector<IncomingOrder> sells;
    std::vector<IncomingOrder> others;
    std::size_t buy_count = 0;
    std::size_t sell_count = 0;
    for (const IncomingOrder& entry : entries) {
        if (as_limit(entry) != nullptr) {
            ++(entry.side == Side::Buy ? buy_count : sell_count);
        }
    }
    buys.reserve(buy_count);
    sells.reserve(sell_count);
    others.reserve(entries.size() - buy_count - sell_count);
    for (IncomingOrder& entry : entries) {
        if (as_limit(entry) == nullptr) {
            others.push_back(std::move(entry));
        } else if (entry.side == Side::Buy) {
            buys.push_back(std::move(entry));
        } else {
            sells.push_back(std::move(entry));
        }
    }

    if (!buys.empty() && !sells.empty()) {
        // Stable, so equal prices keep arrival order: time priority inside a price.
        std::stable_sort(buys.begin(), buys.end(), [](const IncomingOrder& a, const IncomingOrder& b) {
            return limit_price(a) > limit_price(b);
        });
        std::stable_sort(sells.begin(), sells.end(), [](const IncomingOrder& a, const IncomingOrder& b) {
            return limit_price(a) < limit_price(b);
        });
        std::vector<PoolDepthLevel> levels;
        merge_side_into(levels, sells.begin(), sells.end(), false);
        merge_side_into(levels, buys.rbegin(), buys.rend(), true);
        std::uint64_t total_sell = 0;
        for (const IncomingOrder& sell : sells) {
            total_sell += sell.quantity;
        }
        const ClearingPoint point = find_clearing_point(levels, total_sell);
        outcome.clearing_price = point.price;
        outcome.volume = point.volume;
    }

    std::vector<std::uint32_t> buy_left;
    std::vector<std::uint32_t> sell_left;
    if (outcome.volume > 0) {
        const std::int64_t price = *outcome.clearing_price;
        buy_left.reserve(buys.size());
        sell_left.reserve(sells.size());
        for (const IncomingOrder& buy : buys) buy_left.push_back(buy.quantity);
        for (const IncomingOrder& sell : sells) sell_left.push_back(sell.quantity);

        // Every fill uses up a buy or a sell, which bounds their number.
        outcome.fills.reserve(buys.size() + sells.size());
        std::uint64_t volume_left = outcome.volume;
        std::size_t b = 0;
        std::size_t s = 0;
        while (b < buys.size() && s < sells.size()) {
            if (limit_price(buys[b]) < price) {
                ++b;
            } else if (limit_price(sells[s]) > price) {
                ++s;
            } else if (buy_left[b] == 0) {
                ++b;
            } else if (sell_left[s] == 0) {
                ++s;
            } else {
                const auto quantity = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>({sell_left[s], buy_left[b], volume_left}));
                const IncomingOrder& buy = buys[b];
                const IncomingOrder& sell = sells[s];
                outcome.fills.push_back(AuctionFill{++auction_trade_counter, price, buy.order_id, sell.order_id, now,
                                                    quantity, buy.trader_id, sell.trader_id, buy.stock_id});
                sell_left[s] -= quantity;
                buy_left[b] -= quantity;
                volume_left -= quantity;
                if (sell_left[s] == 0) ++s;
                if (buy_left[b] == 0) ++b;
                if (volume_left == 0) break;
            }
        }
    }

    outcome.release.reserve(buys.size() + sells.size() + others.size());
    if (!outcome.fills.empty()) {
        for (std::size_t i = 0; i < buys.size(); ++i) {
            if (buy_left[i] != 0) {
                outcome.release.push_back(std::move(buys[i]));
                outcome.release.back().quantity = buy_left[i];
            }
        }
        for (std::size_t i = 0; i < sells.size(); ++i) {
            if (sell_left[i] != 0) {
                outcome.release.push_back(std::move(sells[i]));
                outcome.release.back().quantity = sell_left[i];
            }
        }
    } else {
        std::move(buys.begin(), buys.end(), std::back_inserter(outcome.release));
        std::move(sells.begin(), sells.end(), std::back_inserter(outcome.release));
    }
    std::move(others.begin(), others.end(), std::back_inserter(outcome.release));
    return outcome;
}

void compute_indicative(Engine& engine, std::uint64_t now) {
    if (engine.pool_depth.entry_count() != engine.pool.size()) {
        engine.pool_depth.rebuild(engine.pool);
    }
    const ClearingPoint point = engine.pool_depth.clearing_point();
    Indicative indicative;
    indicative.stock_id = engine.book.stock_id;
    indicative.timestamp = now;
    if (point.price) {
        indicative.indicative_price = ticks_to_price(*point.price, engine.price_scale);
    }
    indicative.indicative_volume = point.volume;
    indicative.pool_order_count = engine.pool.size();
    engine.current_indicative = indicative;
    engine.pool_len_at_last_indicative = engine.pool.size();
    engine.feedback_pending = true;
}

void pool_intake(Engine& engine, const SubmitOrder& order, std::uint64_t now) {
    // Outside a PoolCollect rule (the run loop never calls this then) the
    // order is collected as in a silent call phase.
    rule::PoolCollect flags{false, true};
    if (const auto* collect = std::get_if<rule::PoolCollect>(&engine.rule)) {
        flags = *collect;
    }
    const std::uint64_t sequence = ++engine.book.sequence;
    if (order.order_type_code == order_type_cancel && !flags.allow_cancel) {
        push_rejection(engine, Rejection{order.order_id, order.trader_id, reject_cancel_forbidden, now, now});
        return;
    }
    engine.pool.push_back(incoming_from_submit(order, engine.price_scale, now, sequence));
    if (engine.pool_depth.entry_count() + 1 == engine.pool.size()) {
        engine.pool_depth.add(engine.pool.back());
    } else {
        engine.pool_depth.rebuild(engine.pool);
    }
    if (flags.publish_indicative && engine.pool.size() != engine.pool_len_at_last_indicative) {
        compute_indicative(engine, now);
    }
    // Every order the pool takes is answered, a silent pool's too: a trader
    // that sends its next order once the last is answered would otherwise
    // wait out its patience on each. A silent answer shows nothing of the
    // pool: it carries the book, to which collection adds nothing, and no
    // indicative.
    engine.feedback_pending = true;
}

void move_book_into_pool(Engine& engine) {
    engine.book.move_orders_into(engine.pool);
    engine.pool_depth.rebuild(engine.pool);
}

void uncross(Engine& engine, std::uint64_t now) {
    std::vector<IncomingOrder> entries;
    entries.swap(engine.pool);
    engine.pool_depth.clear();
    UncrossOutcome outcome = match_pool(std::move(entries), engine.auction_trade_counter, now);

    // Every fill of one uncross carries the same sequence: the book's at the
    // moment of the match.
    const std::uint64_t sequence = engine.book.sequence;
    if (!outcome.fills.empty()) {
        const std::int64_t ticks = *outcome.clearing_price;
        const double price = ticks_to_price(ticks, engine.price_scale);
        const bool persist = persistence_stream_active(engine, PersistenceStream::TradeRecords);
        for (const AuctionFill& fill : outcome.fills) {
            TradeRecordRow row;
            row.sequence = sequence;
            row.trade_id = fill.trade_id;
            row.stock_id = fill.stock_id;
            row.price = price;
            row.quantity = fill.quantity;
            row.buyer_id = fill.buy_trader_id;
            row.seller_id = fill.sell_trader_id;
            row.buyer_order_id = fill.buy_order_id;
            row.seller_order_id = fill.sell_order_id;
            row.aggressor_side = 0;
            row.result_code = 1;
            row.timestamp = now;
            if (persist) {
                engine.pending_trade_rows.push_back(row);
            }
            push_feedback_trade(engine, row);

            engine.stats.trades_limit_limit += 1;
            engine.stats.aggressor_buy += 1;
            engine.stats.total_volume += fill.quantity;
            // Wraps like every counter; a negative tick price wraps too.
            engine.stats.sum_price_qty += static_cast<std::uint64_t>(ticks) * fill.quantity;
            engine.stats_delta.ll_trades += 1;
            engine.trades_since_monitor += 1;
            engine.total_trades += 1;

            engine.last_trade_price = price;
            engine.last_trade_quantity = fill.quantity;
            engine.last_trade_side = Side::Buy;
            engine.price_updates.push_back(PriceUpdate{fill.stock_id, price, fill.quantity, Side::Buy, now, sequence});
        }
    }

    std::vector<MatchEvent> events;
    for (const IncomingOrder& entry : outcome.release) {
        events.clear();
        engine.book.apply_order(engine.matching, entry, events);
        for (const MatchEvent& event : events) {
            // The auction's leftovers enter the book as plain orders: even a
            // market entry is not flagged as one here.
            record_trade(engine, event, false, entry.sequence, entry.trader_id, entry.stock_id, entry.timestamp,
                         entry.side);
        }
    }

    // On the simulation's clock the match's results go out with the answer
    // to the order that moved the clock here: a message of their own would
    // leave a trader that waits for one answer per order a frame behind.
    if (engine.feedback_pending && engine.clock == ScheduleClock::Wall) {
        emit_feedback(engine, now, engine.book.sequence);
    }
}

}  // namespace qorv::engine
