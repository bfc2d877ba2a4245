#include "data_interface/state_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "../support/random_fills.hpp"

namespace qorv::trader {
namespace {

constexpr std::int32_t X = kMissingCode;

TEST(EncodeSystemState, empty_book_and_no_trades) {
    EXPECT_EQ(encode_system_state({}, {}, 5000.0, 0), (SysState{X, X, X, 0, 0, X}));
}

TEST(EncodeSystemState, bids_only) {
    const PriceLadder ladder{{99.0}, {10}};
    const SysState s = encode_system_state(ladder, {}, 100.0, 0);
    EXPECT_EQ(s[2], -1);   // mid 99 - vt 100
    EXPECT_EQ(s[3], 100);  // no ask
    EXPECT_EQ(s[4], 100);  // only bids
}

TEST(EncodeSystemState, two_sided_book_codes) {
    const PriceLadder ladder{{101.0, 99.0}, {-10, 5}};
    const SysState s = encode_system_state(ladder, {}, 100.0, 0);
    EXPECT_EQ(s[2], -1);  // difference 0
    EXPECT_EQ(s[3], 2);   // spread 2.0
    EXPECT_EQ(s[4], -2);  // asks 10 vs bids 5: ratio 1.0 equals a threshold, not counted
    const PriceLadder asks_only{{101.0}, {-10}};
    EXPECT_EQ(encode_system_state(asks_only, {}, 100.0, 0)[4], -100);
}

TEST(BucketCodes, edges_of_each_table) {
    struct Row {
        const char* name;
        std::int32_t got;
        std::int32_t want;
    };
    const Row rows[] = {
        {"mispricing 50", mispricing_code(50.0), 1},
        {"mispricing 50.000001", mispricing_code(50.000001), 2},
        {"mispricing -500", mispricing_code(-500.0), -11},
        {"mispricing -1000", mispricing_code(-1000.0), -11},
        {"mispricing 500.5", mispricing_code(500.5), 11},
        {"mispricing NaN", mispricing_code(std::nan("")), -11},
        {"spread 1.5", spread_code(1.5), 1},
        {"spread 10.6", spread_code(10.6), 11},
        {"trade count 101", trade_count_code(101.0), 2},
        {"trade count 2901", trade_count_code(2901.0), 30},
        {"price change 0", price_change_code(0.0), -1},
        {"price change 0.5", price_change_code(0.5), 1},
        {"price change 201", price_change_code(201.0), 101},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

// Every value at, just beside and between the thresholds of each table, and
// far outside them, against a plain count of the thresholds below it.
TEST(BucketCodes, agree_with_a_count_of_the_thresholds_below) {
    struct Table {
        const char* name;
        std::int32_t (*code)(double);
        double first;
        double step;
        int count;
        // The code of the count: signed around `half`, or one more than it.
        std::optional<int> half;
    };
    const Table tables[] = {
        {"mispricing", mispricing_code, -500.0, 50.0, 21, 11},
        {"price change", price_change_code, -200.0, 2.0, 201, 101},
        {"trade count", trade_count_code, 100.0, 100.0, 29, std::nullopt},
        {"spread", spread_code, 1.5, 1.0, 10, std::nullopt},
    };
    std::mt19937_64 gen(7);
    for (const Table& t : tables) {
        std::vector<double> xs{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               0.0, -0.0, 1e300, -1e300, std::numeric_limits<double>::denorm_min()};
        for (int k = -2; k <= t.count + 1; ++k) {
            const double at = t.first + k * t.step;
            for (const double x : {at, std::nextafter(at, -1e308), std::nextafter(at, 1e308), at + t.step / 2,
                                   at + t.step / 3, at - t.step / 7}) {
                xs.push_back(x);
            }
        }
        std::uniform_real_distribution<double> any(t.first - 3 * t.step, t.first + (t.count + 3) * t.step);
        for (int i = 0; i < 2000; ++i) xs.push_back(any(gen));
        for (const double x : xs) {
            int below = 0;
            for (int k = 0; k < t.count; ++k) below += t.first + k * t.step < x ? 1 : 0;
            const int want = t.half ? (below < *t.half ? below - *t.half : below - *t.half + 1) : below + 1;
            EXPECT_EQ(t.code(x), want) << t.name << " at " << x;
        }
    }
}

// Five buyer-initiated fills 241 ticks before the last, three 240 before
// it, and one seller-initiated fill at the last tick.
MarketData fills_at_the_window_edge(std::uint64_t last_tick) {
    MarketData m(300, 500);
    for (const double price : {90.0, 90.5, 90.25, 90.75, 91.0}) m.add_fill(last_tick - 241, price, 1, 2, true);
    for (const double price : {100.0, 100.5, 101.0}) m.add_fill(last_tick - 240, price, 1, 2, true);
    m.add_fill(last_tick, 104.0, 3, 4, false);
    return m;
}

TEST(EncodeSystemState, window_keeps_240_ticks_back_and_drops_241) {
    const SysState s = encode_system_state({}, fills_at_the_window_edge(1000), 100.0, 5000);
    EXPECT_EQ(s[0], 1);  // four trades inside
    EXPECT_EQ(s[1], 2);  // 104 - 100 = 4: above the thresholds up to 2
    EXPECT_EQ(s[5], 3);  // 3 buyer- and 1 seller-initiated: ratio 2.0
}

TEST(EncodeSystemState, flow_one_sided_carries_the_sign_of_the_missing_side) {
    MarketData buys(300, 500);
    for (int i = 0; i < 3; ++i) buys.add_fill(10, 100.0, 1, 2, true);
    EXPECT_EQ(encode_system_state({}, buys, 100.0, 10)[5], -100);
    MarketData sells(300, 500);
    for (int i = 0; i < 2; ++i) sells.add_fill(10, 100.0, 1, 2, false);
    EXPECT_EQ(encode_system_state({}, sells, 100.0, 10)[5], 100);
}

TEST(EncodeSystemState, window_start_saturates_at_zero_in_the_first_second) {
    // Fills at ticks 3 and 100 with the last at 100: the window reaches back
    // to tick 0, so all count and no subtraction wraps.
    MarketData m(300, 500);
    m.add_fill(3, 100.0, 1, 2, true);
    m.add_fill(100, 102.0, 1, 2, true);
    m.add_fill(100, 106.0, 1, 2, true);
    const SysState s = encode_system_state({}, m, 100.0, 100);
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(s[1], 3);  // 106 - 100 = 6
    EXPECT_EQ(s[5], -100);
}

TEST(EncodeSystemState, trades_left_without_bars_count_back_from_the_clock) {
    // Every bar is trimmed away and the trades stay: the window ends at the
    // clock.
    MarketData m(0, 0);
    for (int i = 0; i < 100; ++i) m.add_fill(100, 100.0, 1, 2, true);
    m.add_fill(300, 101.0, 1, 2, true);
    ASSERT_TRUE(m.trade_bars().empty());
    ASSERT_EQ(m.recent_trades().size(), 101U);
    const SysState all = encode_system_state({}, m, 100.0, 340);
    EXPECT_EQ(all[0], 2);  // 101 trades
    EXPECT_EQ(all[1], X);
    EXPECT_EQ(all[5], X);
    EXPECT_EQ(encode_system_state({}, m, 100.0, 341)[0], 1);  // the 100 at tick 100 are out
}

// The encoding as the rule reads: every trade of the window counted and
// every bar of it summed, on every pass.
std::int32_t plain_ratio_code(double ratio, bool positive) {
    const double thresholds[] = {0.1, 0.5, 1.0, 3.0};
    const auto i = static_cast<std::int32_t>(std::isnan(ratio) ? 0 : std::lower_bound(thresholds, thresholds + 4, ratio) - thresholds);
    return positive ? i : -i;
}

SysState plain_encoding(const PriceLadder& ladder, const MarketData& market, double vt, std::uint64_t sim_time) {
    const BestQuotes best = ladder_best(ladder);
    std::int64_t ask_volume = 0;
    std::int64_t bid_volume = 0;
    for (const std::int32_t q : ladder.quantities) {
        if (q < 0) ask_volume -= q;
        if (q > 0) bid_volume += q;
    }
    const std::vector<TradeBar>& bars = market.trade_bars();
    const std::vector<RecentTrade>& trades = market.recent_trades();
    const std::uint64_t reference = bars.empty() ? sim_time : bars.back().tick;
    const std::uint64_t start = reference > 240 ? reference - 240 : 0;
    SysState state = kUnsetSysState;
    if (!trades.empty()) {
        state[0] = trade_count_code(static_cast<double>(
            std::count_if(trades.begin(), trades.end(), [&](const RecentTrade& t) { return t.tick >= start; })));
    }
    auto first = bars.begin();
    while (first != bars.end() && first->tick < start) ++first;
    if (!bars.empty()) state[1] = price_change_code(bars.back().last_price - first->first_price);
    if (const std::optional<double> mid = ladder_mid(ladder)) state[2] = mispricing_code(*mid - vt);
    state[3] = best.ask && best.bid ? spread_code(*best.ask - *best.bid) : best.bid ? 100 : best.ask ? -100 : 0;
    const std::int64_t depth = ask_volume - bid_volume;
    if (depth > 0) state[4] = bid_volume == 0 ? -100 : plain_ratio_code(static_cast<double>(depth) / static_cast<double>(bid_volume), false);
    if (depth < 0) state[4] = ask_volume == 0 ? 100 : plain_ratio_code(static_cast<double>(-depth) / static_cast<double>(ask_volume), true);
    if (depth == 0) state[4] = 0;
    if (!bars.empty()) {
        std::uint32_t b = 0;
        std::uint32_t s = 0;
        for (auto it = first; it != bars.end(); ++it) {
            b += it->buy_initiated;
            s += it->sell_initiated;
        }
        const auto d = static_cast<std::int32_t>(b - s);
        if (d > 0) state[5] = s == 0 ? -100 : plain_ratio_code(static_cast<double>(d) / static_cast<double>(s), true);
        if (d < 0) state[5] = b == 0 ? 100 : plain_ratio_code(-static_cast<double>(d) / static_cast<double>(b), false);
        if (d == 0) state[5] = 0;
    }
    return state;
}

// Random fills, some many to a tick, some far apart, with lengths that trim
// often, never or down to nothing, and random books and clocks: the window
// kept fill by fill gives the codes of the plain count on every pass.
TEST(EncodeSystemState, window_kept_by_the_fills_gives_the_codes_of_the_plain_count) {
    test::RandomFills fills(110);
    std::mt19937_64& draw = fills.draw();
    for (const auto& [max_len, tolerate] : test::kTrimLengths) {
        MarketData market(max_len, tolerate);
        for (int step = 0; step < 20000; ++step) {
            const std::uint64_t tick = fills.add_to(market).tick;
            PriceLadder ladder;
            for (std::uint64_t level = draw() % 4; level > 0; --level) {
                ladder.prices.push_back(100.0 + static_cast<double>(level));
                ladder.quantities.push_back(-static_cast<std::int32_t>(draw() % 20));
            }
            for (std::uint64_t level = draw() % 4; level > 0; --level) {
                ladder.prices.push_back(100.0 - static_cast<double>(level));
                ladder.quantities.push_back(static_cast<std::int32_t>(draw() % 20));
            }
            const std::uint64_t clock = tick + draw() % 300;
            ASSERT_EQ(encode_system_state(ladder, market, 100.0, clock), plain_encoding(ladder, market, 100.0, clock))
                << "lengths " << max_len << '/' << tolerate << " step " << step;
        }
    }
}

}  // namespace
}  // namespace qorv::trader
