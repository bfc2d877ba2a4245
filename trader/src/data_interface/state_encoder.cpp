#include "data_interface/state_encoder.hpp"

#include <algorithm>
#include <cmath>

namespace qorv::trader {

namespace {

// Number of thresholds strictly below x in first, first + step, ...,
// first + (count - 1) * step; NaN gives 0. Exact for these tables: every
// threshold is an integer or a half and the comparisons are made against
// the thresholds themselves.
std::size_t bucket_index(double x, double first, double step, std::size_t count) noexcept {
    if (std::isnan(x)) return 0;
    // Where the division puts x, then put right by the comparisons with the
    // thresholds themselves, so the division's rounding never shows: the
    // answer is the one index with threshold k - 1 below x and threshold k
    // not.
    const double q = (x - first) / step;
    std::size_t k = 0;
    if (q >= static_cast<double>(count)) {
        k = count;
    } else if (q > 0.0) {
        k = static_cast<std::size_t>(q) + 1;
    }
    while (k > 0 && !(first + static_cast<double>(k - 1) * step < x)) --k;
    while (k < count && first + static_cast<double>(k) * step < x) ++k;
    return k;
}

// Codes -k..-1, 1..k for 2k entries (no 0).
std::int32_t signed_code(std::size_t index, std::size_t half) noexcept {
    const auto i = static_cast<std::int32_t>(index);
    const auto h = static_cast<std::int32_t>(half);
    return i < h ? i - h : i - h + 1;
}

constexpr std::array<double, 4> kRatioThresholds = {0.1, 0.5, 1.0, 3.0};

std::int32_t ratio_code(double ratio, bool positive) noexcept {
    std::int32_t i = 0;
    if (!std::isnan(ratio)) {
        i = static_cast<std::int32_t>(
            std::lower_bound(kRatioThresholds.begin(), kRatioThresholds.end(), ratio) - kRatioThresholds.begin());
    }
    return positive ? i : -i;
}

}  // namespace

std::int32_t mispricing_code(double diff) noexcept {
    return signed_code(bucket_index(diff, -500.0, 50.0, 21), 11);
}

std::int32_t price_change_code(double change) noexcept {
    return signed_code(bucket_index(change, -200.0, 2.0, 201), 101);
}

std::int32_t trade_count_code(double count) noexcept {
    return static_cast<std::int32_t>(bucket_index(count, 100.0, 100.0, 29)) + 1;
}

std::int32_t spread_code(double spread) noexcept {
    return static_cast<std::int32_t>(bucket_index(spread, 1.5, 1.0, 10)) + 1;
}

SysState encode_system_state(const PriceLadder& ladder, const MarketData& market, double vt,
                             std::uint64_t sim_time) {
    // The best quotes as ladder_best finds them, and both volumes, in one
    // walk.
    BestQuotes best;
    std::int64_t ask_volume = 0;
    std::int64_t bid_volume = 0;
    const std::size_t priced = ladder.prices.size();
    for (std::size_t i = 0; i < ladder.quantities.size(); ++i) {
        const std::int32_t q = ladder.quantities[i];
        if (q < 0) {
            if (i < priced) best.ask = ladder.prices[i];
            ask_volume -= q;
        } else if (q > 0) {
            if (i < priced && !best.bid) best.bid = ladder.prices[i];
            bid_volume += q;
        }
    }

    SysState state = kUnsetSysState;
    const std::vector<TradeBar>& bars = market.trade_bars();
    const std::vector<RecentTrade>& trades = market.recent_trades();
    const FillWindow& window = market.window();

    if (!trades.empty()) {
        std::size_t first_trade = window.first_trade;
        if (bars.empty()) {
            // Only trades outlived by a trim that kept no bar: the window
            // ends at the clock.
            const std::uint64_t start = state_window_start(sim_time);
            first_trade = static_cast<std::size_t>(
                std::partition_point(trades.begin(), trades.end(), [&](const RecentTrade& t) { return t.tick < start; }) -
                trades.begin());
        }
        state[0] = trade_count_code(static_cast<double>(trades.size() - first_trade));
    }

    if (!bars.empty()) state[1] = price_change_code(bars.back().last_price - bars[window.first_bar].first_price);

    if (best.ask && best.bid) {
        state[2] = mispricing_code((*best.ask + *best.bid) * 0.5 - vt);
        state[3] = spread_code(*best.ask - *best.bid);
    } else if (best.bid) {
        state[2] = mispricing_code(*best.bid - vt);
        state[3] = 100;
    } else if (best.ask) {
        state[2] = mispricing_code(*best.ask - vt);
        state[3] = -100;
    } else {
        state[3] = 0;
    }

    // Bucketed codes are positive when bids dominate; a one-sided book
    // carries the sign of the side that is there.
    const std::int64_t depth = ask_volume - bid_volume;
    if (depth == 0) {
        state[4] = 0;
    } else if (depth > 0) {
        state[4] = bid_volume == 0 ? -100
                                   : ratio_code(static_cast<double>(depth) / static_cast<double>(bid_volume), false);
    } else {
        state[4] = ask_volume == 0 ? 100
                                   : ratio_code(static_cast<double>(-depth) / static_cast<double>(ask_volume), true);
    }

    // Here the one-sided cases take the sign of the missing side.
    if (!bars.empty()) {
        const std::uint32_t b = window.buy_initiated;
        const std::uint32_t s = window.sell_initiated;
        const std::int32_t d = static_cast<std::int32_t>(b - s);
        if (d == 0) {
            state[5] = 0;
        } else if (d > 0) {
            state[5] = s == 0 ? -100 : ratio_code(static_cast<double>(d) / static_cast<double>(s), true);
        } else {
            state[5] = b == 0 ? 100 : ratio_code(-static_cast<double>(d) / static_cast<double>(b), false);
        }
    }
    return state;
}

}  // namespace qorv::trader
