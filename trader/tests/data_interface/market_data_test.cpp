/*
 * Checks how order book arrays become one signed price ladder with a mid price, and how MarketData
 * gathers fills into bars, a trade list and a running window. Fills at one tick merge into one
 * bar, and too many bars cut both lists. The random test repeats merging and trimming on plain
 * vectors, then compares lists and window after each fill.
 */
#include "data_interface/market_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../support/random_fills.hpp"

namespace qorv::trader {
namespace {

// Asks arrive best first and are reversed, so prices fall through the whole ladder. The sign alone
// tells the side: 102 with 8 becomes -8, while bid 99 keeps 3.
TEST(LadderFromLob, lists_asks_worst_to_best_negated_then_bids_best_first) {
    const PriceLadder ladder =
        ladder_from_lob(std::vector<double>{99.0, 98.0}, std::vector<std::int32_t>{3, 4},
                        std::vector<double>{101.0, 102.0}, std::vector<std::int32_t>{7, 8});
    EXPECT_EQ(ladder.prices, (std::vector<double>{102.0, 101.0, 99.0, 98.0}));
    EXPECT_EQ(ladder.quantities, (std::vector<std::int32_t>{-8, -7, 3, 4}));
}

// The bid at 98 has no quantity and is dropped; the lone ask has none either, so that side
// vanishes.
TEST(LadderFromLob, a_short_quantity_array_pairs_by_the_shorter_length) {
    const PriceLadder ladder = ladder_from_lob(std::vector<double>{99.0, 98.0}, std::vector<std::int32_t>{3},
                                               std::vector<double>{101.0}, std::vector<std::int32_t>{});
    EXPECT_EQ(ladder.prices, (std::vector<double>{99.0}));
    EXPECT_EQ(ladder.quantities, (std::vector<std::int32_t>{3}));
}

// With both sides the mid is (101 + 99) / 2 = 100; with one, it is that side's best price. A zero
// quantity belongs to neither side, so such levels give no mid.
TEST(LadderMid, follows_the_quotes_that_exist) {
    struct Case {
        const char* name;
        PriceLadder ladder;
        std::optional<double> mid;
    };
    const Case cases[] = {
        {"both sides", {{101.0, 99.0}, {-7, 3}}, 100.0},
        {"asks only: the best ask", {{103.0, 101.0}, {-1, -2}}, 101.0},
        {"bids only: the best bid", {{99.0, 98.0}, {3, 1}}, 99.0},
        {"only zero quantities", {{101.0, 99.0}, {0, 0}}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ladder_mid(c.ladder), c.mid) << c.name;
}

TEST(MarketData, two_fills_at_one_tick_share_a_bar) {
    MarketData m(300, 500);
    m.add_fill(77, 120.0, 0, 1, true);
    m.add_fill(77, 121.0, 2, 3, false);
    // The first price stays 120 while the last moves to 121, and each fill raises the count of its
    // own side.
    ASSERT_EQ(m.trade_bars(), (std::vector<TradeBar>{{77, 120.0, 121.0, 1, 1}}));
    EXPECT_EQ(m.recent_trades(), (std::vector<RecentTrade>{{77, 120.0, 0, 1}, {77, 121.0, 2, 3}}));
}

TEST(MarketData, the_bar_past_the_tolerated_count_cuts_to_the_newest_and_their_trades) {
    MarketData m(300, 500);
    for (std::uint64_t tick = 1; tick <= 500; ++tick) m.add_fill(tick, 100.0, 0, 1, true);
    EXPECT_EQ(m.trade_bars().size(), 500U);
    // Exactly 500 bars are tolerated; the 501st cuts to 300, leaving ticks 202 to 501.
    m.add_fill(501, 100.0, 0, 1, true);
    ASSERT_EQ(m.trade_bars().size(), 300U);
    EXPECT_EQ(m.trade_bars().front().tick, 202U);
    ASSERT_EQ(m.recent_trades().size(), 300U);
    EXPECT_EQ(m.recent_trades().front().tick, 202U);
    // The window starts at tick 501 - 240 = 261, which is index 59 in both lists, and holds 241
    // buyer-initiated fills.
    EXPECT_EQ(m.window(), (FillWindow{300 - 241, 300 - 241, 241, 0}));
}

// The window as the rule finds it, over the whole lists: from the first bar
// and the first trade at most 240 ticks before the last bar.
FillWindow plain_window(const MarketData& m) {
    FillWindow w;
    const std::vector<TradeBar>& bars = m.trade_bars();
    // Needs at least one bar. Early ticks start at 0 because the unsigned subtraction would wrap.
    // The searches below need no end check, since the last bar and its trade lie at or after
    // start.
    const std::uint64_t start = bars.back().tick > 240 ? bars.back().tick - 240 : 0;
    while (bars[w.first_bar].tick < start) ++w.first_bar;
    while (m.recent_trades()[w.first_trade].tick < start) ++w.first_trade;
    for (std::size_t i = w.first_bar; i < bars.size(); ++i) {
        w.buy_initiated += bars[i].buy_initiated;
        w.sell_initiated += bars[i].sell_initiated;
    }
    return w;
}

// Random fills against plain lists that merge and trim as the rule reads:
// the lists agree after every fill, and the window kept fill by fill is the
// one found over the whole lists.
TEST(MarketData, matches_plain_lists_and_their_window_over_random_fills) {
    test::RandomFills fills(103);
    for (const auto& [max_len, tolerate] : test::kTrimLengths) {
        MarketData m(max_len, tolerate);
        std::vector<TradeBar> bars;
        std::vector<RecentTrade> trades;
        for (int step = 0; step < 20000; ++step) {
            const std::string where = std::to_string(max_len) + '/' + std::to_string(tolerate) + " step " + std::to_string(step);
            const auto [tick, price, buyer, buy, after_reset] = fills.add_to(m);
            // The reset came before this fill, so the plain lists are emptied before it is
            // recorded.
            if (after_reset) {
                bars.clear();
                trades.clear();
            }
            trades.push_back({tick, price, buyer, 7});
            if (!bars.empty() && bars.back().tick == tick) {
                bars.back().last_price = price;
                ++(buy ? bars.back().buy_initiated : bars.back().sell_initiated);
            } else {
                bars.push_back({tick, price, price, buy ? 1U : 0U, buy ? 0U : 1U});
            }
            if (bars.size() > tolerate) {
                // Taking the smaller length keeps the iterator inside the vector when max_len
                // exceeds the bar count.
                bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(bars.size(), max_len)));
                // Trades are cut by tick, not by count, as one bar may cover several. With no bars
                // left there is no front tick, and the trades stay.
                if (!bars.empty()) std::erase_if(trades, [&](const RecentTrade& r) { return r.tick < bars.front().tick; });
            }

            ASSERT_EQ(m.trade_bars(), bars) << where;
            ASSERT_EQ(m.recent_trades(), trades) << where;
            // plain_window reads the last bar, so it cannot run on an empty list.
            if (!bars.empty()) {
                ASSERT_EQ(m.window(), plain_window(m)) << where;
            }
        }
    }
}

}  // namespace
}  // namespace qorv::trader
