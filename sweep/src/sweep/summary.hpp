#pragma once
// One run's summary: the measures of its market, taken from what the run
// saw, and written as the run's one-row "summary.parquet".
//
// Definitions (the README gives them to users):
// - orders: the orders the engine took in (its trade intents, cancels
//   included);
// - trades: the trades it made (trade records with result code 1, 2 or 3);
// - price_first, price_last, price_min, price_max: of those trades' prices,
//   in the engine's order; NaN without a trade;
// - return_mean, return_sd, return_kurtosis: of the trade-to-trade log
//   returns r_i = ln(p_i / p_(i-1)), i = 1 .. n-1, over consecutive trades:
//   the mean, the sample standard deviation (n-2 in the denominator, over
//   n-1 returns) and the excess kurtosis m4 / m2^2 - 3 with the central
//   moments m_k = sum (r - mean)^k / (n-1); NaN where there are too few
//   returns (one for the mean, two for the others) or m2 is 0;
// - spread_mean: the mean, over the book snapshots the engine took after
//   each order it processed, of the lowest ask less the highest bid, over
//   the snapshots where both sides hold an order; NaN when none does;
// - wall_seconds: how long the run took on the wall clock.
#include "common/result.hpp"
#include "sweep/plan.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

namespace qorv::sweep {

inline constexpr double k_no_value = std::numeric_limits<double>::quiet_NaN();

struct Summary {
    std::uint64_t orders = 0;
    std::uint64_t trades = 0;
    double price_first = k_no_value;
    double price_last = k_no_value;
    double price_min = k_no_value;
    double price_max = k_no_value;
    double return_mean = k_no_value;
    double return_sd = k_no_value;
    double return_kurtosis = k_no_value;
    double spread_mean = k_no_value;
    double wall_seconds = 0.0;
};

// A few hundred points of a run's trade prices for the report: the price of
// every k-th trade (trade number, price), and the last.
struct PricePoint {
    std::uint64_t trade = 0;
    double price = 0.0;
};

// Takes the run's events as they happen; holds the log returns (8 bytes a
// trade) for the two-pass moments, which stay exact where a one-pass sum of
// fourth powers would lose the small returns.
class SummaryAccumulator {
public:
    void add_order() noexcept { ++orders_; }
    void add_orders(std::uint64_t n) noexcept { orders_ += n; }
    void add_trade(double price);
    void add_book(double best_bid, double best_ask) noexcept {
        spread_sum_ += best_ask - best_bid;
        ++spreads_;
    }

    Summary finish(double wall_seconds) const;
    std::vector<PricePoint> price_path(std::size_t max_points) const;

private:
    std::uint64_t orders_ = 0;
    std::vector<double> prices_;
    double spread_sum_ = 0.0;
    std::uint64_t spreads_ = 0;
};

// The summary's columns: one per varied key, then the fixed ones.
std::vector<std::string> summary_columns(const Plan& plan);

// Writes the run's one-row summary.parquet.
Result<void> write_summary(const std::filesystem::path& path, const Plan& plan, const PlannedRun& run,
                           const Summary& summary);

// What the report reads of a run: its values, seed, summary and price path
// ("run.json").
Result<void> write_run_record(const std::filesystem::path& path, const Plan& plan, const PlannedRun& run,
                              const Summary& summary, const std::vector<PricePoint>& price_path);

}  // namespace qorv::sweep
