#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "engine/matching.hpp"
#include "engine/order_book.hpp"
#include "model_book.hpp"

namespace qorv::engine {
namespace {

// Ten million orders in the optimised build; the sanitizer build runs
// unoptimised, where the model alone would take minutes, so it runs a
// shorter flow of the same shape.
#if defined(NDEBUG)
constexpr std::size_t flow_orders = 10'000'000;
#else
constexpr std::size_t flow_orders = 300'000;
#endif

constexpr std::int64_t mid = 1'000'000;

// The ids of the orders resting in the model, with O(1) random pick and
// removal.
class LiveIds {
public:
    void add(std::uint64_t id) {
        place_[id] = ids_.size();
        ids_.push_back(id);
    }
    void remove(std::uint64_t id) {
        const auto it = place_.find(id);
        ASSERT_NE(it, place_.end()) << "id " << id << " left the book twice";
        const std::size_t at = it->second;
        place_.erase(it);
        if (at + 1 != ids_.size()) {
            ids_[at] = ids_.back();
            place_[ids_[at]] = at;
        }
        ids_.pop_back();
    }
    bool empty() const { return ids_.empty(); }
    std::uint64_t pick(std::mt19937_64& rng) const { return ids_[rng() % ids_.size()]; }

private:
    std::vector<std::uint64_t> ids_;
    std::unordered_map<std::uint64_t, std::size_t> place_;
};

// The mixed flow: 60 % limit orders within 20 ticks of the mid (a few
// through it), 25 % cancels of resting orders, 15 % marketable orders (half
// market orders, half limits up to 4 ticks through the opposite best), with
// ids packed the way a trader packs them, so that consecutive orders have
// unrelated ids. It grows a book of about two million resting orders, which
// takes the index through thousands of part splits and the pools past their
// heap segments. Every event of every order must agree with the model, and
// so must the whole book at each quarter of the flow. Every order is shown to
// the look-ahead first.
TEST(BookAgainstModel, a_long_mixed_flow_agrees_event_for_event_and_level_for_level) {
    std::mt19937_64 rng(27);
    OrderBook book(100);
    MatchingState state;
    model::ModelBook model;
    LiveIds live;
    std::vector<MatchEvent> got;
    std::vector<MatchEvent> want;
    auto roll = [&](std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
    };

    for (std::size_t k = 0; k < flow_orders; ++k) {
        const std::uint64_t serial = k + 1;
        IncomingOrder in{.order_id = (serial % 997) << 48 | serial / 997,
                         .timestamp = serial,
                         .sequence = serial,
                         .trader_id = static_cast<std::uint32_t>(roll(1, 1000)),
                         .quantity = static_cast<std::uint32_t>(roll(1, 100)),
                         .stock_id = 0,
                         .side = roll(0, 1) == 0 ? Side::Buy : Side::Sell};
        const bool buy = in.side == Side::Buy;
        const auto best_bid = model.bids.empty() ? std::nullopt : std::optional(model.bids.begin()->first);
        const auto best_ask = model.asks.empty() ? std::nullopt : std::optional(model.asks.begin()->first);
        const std::int64_t kind = roll(0, 99);
        if (kind < 60 || (kind < 85 && live.empty())) {
            const std::int64_t centre = best_bid && best_ask ? (*best_bid + *best_ask) / 2 : mid;
            const std::int64_t away = roll(-2, 20);
            in.kind = order_kind::Limit{buy ? centre - away : centre + away};
        } else if (kind < 85) {
            const std::uint64_t target = live.pick(rng);
            in.kind = order_kind::Cancel{target};
            in.order_id = target;
        } else {
            const auto opposite = buy ? best_ask : best_bid;
            if (kind < 92 || !opposite) {
                in.kind = order_kind::Market{};
            } else {
                const std::int64_t through = roll(0, 4);
                in.kind = order_kind::Limit{buy ? *opposite + through : *opposite - through};
            }
        }

        // The look-ahead must change nothing, whether it names the order
        // about to come or, stale, a resting one that may be gone by its turn.
        for (const OrderBook::Preview& ahead :
             {OrderBook::preview(in), live.empty() ? OrderBook::preview(in)
                                                   : OrderBook::Preview{.order_id = live.pick(rng), .is_cancel = true}}) {
            book.prefetch_far(ahead);
            book.prefetch_near(ahead);
            book.prefetch_close(ahead);
        }
        got.clear();
        want.clear();
        book.apply_order(state, in, got);
        model.apply(in, PriceMode::Passive, want);
        ASSERT_EQ(got, want) << "order " << k;
        for (const MatchEvent& e : want) {
            if (e.kind == MatchEventKind::Rested) live.add(e.order_id);
            if (e.is_fill() && e.resting_filled) live.remove(e.resting_order_id);
            if (e.kind == MatchEventKind::CancelSuccess) live.remove(e.resting_order_id);
        }

        if ((k + 1) % (flow_orders / 4) == 0) {
            ASSERT_EQ(model::dump_book(book, Side::Buy), model::ModelBook::dump(model.bids)) << "bids after " << k + 1;
            ASSERT_EQ(model::dump_book(book, Side::Sell), model::ModelBook::dump(model.asks)) << "asks after " << k + 1;
            ASSERT_EQ(book.order_count(), model.index.size()) << "after " << k + 1;
        }
    }
    EXPECT_EQ(state.trade_id_counter, model.trade_ids);
    EXPECT_GT(book.order_count(), flow_orders / 20) << "the flow should leave a deep book";
}

}  // namespace
}  // namespace qorv::engine
