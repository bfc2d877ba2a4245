#pragma once
// The trader's view of the market: its copy of the engine's book as one
// price-ordered ladder, and the windows of recent fills that the state
// encoding reads.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qorv::trader {

// Asks first, from the worst ask down to the best (quantities negated), then
// the bids best first (quantities as they are). Both lists have one entry
// per level.
struct PriceLadder {
    std::vector<double> prices;
    std::vector<std::int32_t> quantities;

    bool empty() const noexcept { return prices.empty(); }
    void clear() noexcept {
        prices.clear();
        quantities.clear();
    }
    bool operator==(const PriceLadder&) const = default;
};

// Builds the ladder from a snapshot's four arrays; each side is paired by
// the shorter of its two arrays, so a malformed side never reads past its
// end. The second form rebuilds `out` in its own storage, as feedback intake
// does on every pass.
PriceLadder ladder_from_lob(std::span<const double> bid_prices, std::span<const std::int32_t> bid_qtys,
                            std::span<const double> ask_prices, std::span<const std::int32_t> ask_qtys);
void ladder_from_lob(std::span<const double> bid_prices, std::span<const std::int32_t> bid_qtys,
                     std::span<const double> ask_prices, std::span<const std::int32_t> ask_qtys, PriceLadder& out);

// The best quotes: the last level with a negative quantity (ask) and the
// first with a positive one (bid). Levels of quantity 0 count for neither.
struct BestQuotes {
    std::optional<double> ask;
    std::optional<double> bid;
};
BestQuotes ladder_best(const PriceLadder& ladder) noexcept;

// Mean of the best quotes when both exist, the one that exists otherwise.
std::optional<double> ladder_mid(const PriceLadder& ladder) noexcept;

// The fills of one tick.
struct TradeBar {
    std::uint64_t tick = 0;
    double first_price = 0.0;
    double last_price = 0.0;
    std::uint32_t buy_initiated = 0;
    std::uint32_t sell_initiated = 0;
    bool operator==(const TradeBar&) const = default;
};

struct RecentTrade {
    std::uint64_t tick = 0;
    double price = 0.0;
    std::int32_t buyer_id = 0;
    std::int32_t seller_id = 0;
    bool operator==(const RecentTrade&) const = default;
};

// Ticks in the window the state encoding counts and compares over, ending
// at the last bar: one simulated second.
inline constexpr std::uint64_t kStateWindowTicks = 240;

// The first tick of the window that ends at `reference`; during the first
// simulated second the window reaches back to tick 0.
constexpr std::uint64_t state_window_start(std::uint64_t reference) noexcept {
    return reference > kStateWindowTicks ? reference - kStateWindowTicks : 0;
}

// The part of both lists inside the window that ends at the last bar, with
// its buyer- and seller-initiated fills summed (32-bit sums, wrapping).
struct FillWindow {
    std::size_t first_bar = 0;
    std::size_t first_trade = 0;
    std::uint32_t buy_initiated = 0;
    std::uint32_t sell_initiated = 0;
    bool operator==(const FillWindow&) const = default;
};

// The recent fills, both lists oldest first. Feedback intake adds fills;
// a full reset empties the lists and keeps the two lengths.
//
// The state encoding reads the window of the last 240 ticks on every pass;
// it moves only when a fill comes, so each fill moves it on (only forward:
// ticks never decrease between resets) and keeps its sums, and a pass reads
// it at once instead of counting up to thousands of trades. A trim, rare
// beside the fills, works the window out again.
class MarketData {
public:
    MarketData() = default;
    MarketData(std::uint64_t recent_trade_max_len, std::uint64_t recent_trade_max_tolerate_len)
        : max_len_(recent_trade_max_len), tolerate_len_(recent_trade_max_tolerate_len) {}

    // One fill at `tick`, which is never below the last fill's: appended to
    // the recent trades and merged into its tick's bar; when the bars then
    // number more than the tolerated count, only the newest max_len bars are
    // kept, and the recent trades from the first kept bar's tick on.
    void add_fill(std::uint64_t tick, double price, std::int32_t buyer_id, std::int32_t seller_id,
                  bool buy_initiated);
    void clear() noexcept;

    const std::vector<TradeBar>& trade_bars() const noexcept { return trade_bars_; }
    const std::vector<RecentTrade>& recent_trades() const noexcept { return recent_trades_; }
    // The window that ends at the last bar; meaningless without bars.
    const FillWindow& window() const noexcept { return window_; }
    std::uint64_t recent_trade_max_len() const noexcept { return max_len_; }
    std::uint64_t recent_trade_max_tolerate_len() const noexcept { return tolerate_len_; }

private:
    void find_window();

    std::vector<TradeBar> trade_bars_;
    std::vector<RecentTrade> recent_trades_;
    FillWindow window_;
    std::uint64_t max_len_ = 0;
    std::uint64_t tolerate_len_ = 0;
};

}  // namespace qorv::trader
