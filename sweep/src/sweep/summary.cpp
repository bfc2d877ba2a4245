/*
 * Collects one run's trade prices, order count and spreads in memory, then writes the figures made
 * from them as a one-row Parquet file and a JSON record. The accumulator has to be filled first;
 * finish and price_path only read it, so they can follow in either order. A figure that cannot be
 * worked out stays NaN in the Parquet file and becomes null in the JSON.
 */
#include "sweep/summary.hpp"

#include "parquet/file_writer.hpp"
#include "sweep/layout.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <deque>

namespace qorv::sweep {

namespace {

// The same names in the same order as write_summary adds them after the varied keys; a change to
// one needs the same change in the other.
constexpr const char* k_fixed_columns[] = {"seed",        "ticks",      "orders",     "trades",
                                           "price_first", "price_last", "price_min",  "price_max",
                                           "return_mean", "return_sd",  "return_kurtosis", "spread_mean",
                                           "wall_seconds"};

// JSON has no NaN, so a missing figure is written as null.
nlohmann::json number_or_null(double v) { return std::isnan(v) ? nlohmann::json(nullptr) : nlohmann::json(v); }

}  // namespace

// Prices stay in the order they arrive, on which the first and last price and each return depend.
void SummaryAccumulator::add_trade(double price) { prices_.push_back(price); }

Summary SummaryAccumulator::finish(double wall_seconds) const {
    Summary s;
    s.orders = orders_;
    s.trades = prices_.size();
    s.wall_seconds = wall_seconds;
    // Set before the return for a run without trades, so such a run still reports its spread.
    if (spreads_ > 0) s.spread_mean = spread_sum_ / static_cast<double>(spreads_);
    if (prices_.empty()) return s;
    s.price_first = prices_.front();
    s.price_last = prices_.back();
    const auto [lo, hi] = std::minmax_element(prices_.begin(), prices_.end());
    s.price_min = *lo;
    s.price_max = *hi;

    // The prices are not empty here, so this cannot wrap. Prices 100, 110 and 99 give two returns,
    // about 0.0953 and -0.1054, with a mean of about -0.0050.
    const std::size_t m = prices_.size() - 1;
    if (m == 0) return s;
    std::vector<double> returns(m);
    for (std::size_t i = 0; i < m; ++i) returns[i] = std::log(prices_[i + 1] / prices_[i]);
    double sum = 0.0;
    for (const double r : returns) sum += r;
    const double mean = sum / static_cast<double>(m);
    s.return_mean = mean;
    if (m < 2) return s;
    double m2 = 0.0, m4 = 0.0;
    for (const double r : returns) {
        const double d = r - mean;
        m2 += d * d;
        m4 += d * d * d * d;
    }
    // Taken while m2 is still the plain sum, because the sample deviation divides by m - 1 and the
    // moments below by m. For the two returns above the sum is about 0.0201 and the deviation
    // about 0.142.
    s.return_sd = std::sqrt(m2 / static_cast<double>(m - 1));
    m2 /= static_cast<double>(m);
    m4 /= static_cast<double>(m);
    // The test avoids 0/0 when the returns do not vary. Two returns that differ lie equally far
    // from their mean, so m4 / m2^2 is 1 and the result -2, up to rounding.
    if (m2 > 0.0) s.return_kurtosis = m4 / (m2 * m2) - 3.0;
    return s;
}

std::vector<PricePoint> SummaryAccumulator::price_path(std::size_t max_points) const {
    std::vector<PricePoint> path;
    if (prices_.empty() || max_points == 0) return path;
    // Rounded up so that the stepped points stay within max_points: 1000 trades and 500 points
    // give a stride of 2, hence trades 1, 3, up to 999.
    const std::size_t stride = std::max<std::size_t>(1, (prices_.size() + max_points - 1) / max_points);
    for (std::size_t i = 0; i < prices_.size(); i += stride) path.push_back({i + 1, prices_[i]});
    // The last trade is added when the stride misses it, so the path can hold one point more than
    // max_points: 501 in that example.
    if (path.back().trade != prices_.size()) path.push_back({prices_.size(), prices_.back()});
    return path;
}

std::vector<std::string> summary_columns(const Plan& plan) {
    std::vector<std::string> columns;
    for (const Parameter& p : plan.vary) columns.push_back(p.column);
    for (const char* c : k_fixed_columns) columns.emplace_back(c);
    return columns;
}

Result<void> write_summary(const std::filesystem::path& path, const Plan& plan, const PlannedRun& run,
                           const Summary& summary) {
    // One row: each column is one value, kept in place (a deque never moves
    // what it holds) while the batch borrows it.
    std::deque<std::int64_t> integers;
    std::deque<double> floats;
    parquet::Schema schema;
    parquet::RecordBatch batch{1, {}};
    auto add_integer = [&](const std::string& name, std::int64_t v) {
        integers.push_back(v);
        schema.push_back({name, parquet::ColumnType::Int64});
        batch.columns.emplace_back(std::span<const std::int64_t>(&integers.back(), 1));
    };
    auto add_float = [&](const std::string& name, double v) {
        floats.push_back(v);
        schema.push_back({name, parquet::ColumnType::Float64});
        batch.columns.emplace_back(std::span<const double>(&floats.back(), 1));
    };
    // run.values runs parallel to plan.vary, one value for each key. The type a value holds
    // decides its column's type.
    for (std::size_t i = 0; i < plan.vary.size(); ++i) {
        if (const auto* v = std::get_if<std::int64_t>(&run.values[i])) add_integer(plan.vary[i].column, *v);
        else add_float(plan.vary[i].column, std::get<double>(run.values[i]));
    }
    // Seeds come from TOML integers, so they fit a signed column.
    add_integer("seed", static_cast<std::int64_t>(run.seed));
    add_integer("ticks", static_cast<std::int64_t>(plan.ticks));
    add_integer("orders", static_cast<std::int64_t>(summary.orders));
    add_integer("trades", static_cast<std::int64_t>(summary.trades));
    // The first element spells out the pair type; the bare braces after it could not be deduced
    // alone.
    for (const auto& [name, v] : {std::pair{"price_first", summary.price_first},
                                  {"price_last", summary.price_last},
                                  {"price_min", summary.price_min},
                                  {"price_max", summary.price_max},
                                  {"return_mean", summary.return_mean},
                                  {"return_sd", summary.return_sd},
                                  {"return_kurtosis", summary.return_kurtosis},
                                  {"spread_mean", summary.spread_mean},
                                  {"wall_seconds", summary.wall_seconds}}) {
        add_float(name, v);
    }
    auto writer = parquet::FileWriter::create(path, schema, {});
    if (!writer) return unexpected(writer.error());
    if (auto r = writer->write(batch); !r) return r;
    // A Parquet file's footer comes at its end, so closing can still fail and its result has to
    // reach the caller.
    return writer->close();
}

Result<void> write_run_record(const std::filesystem::path& path, const Plan& plan, const PlannedRun& run,
                              const Summary& summary, const std::vector<PricePoint>& price_path) {
    nlohmann::json values = nlohmann::json::object();
    for (std::size_t i = 0; i < plan.vary.size(); ++i) {
        // The visit keeps the value's own type, so an integer 3 is written as 3 and not as 3.0.
        values[plan.vary[i].column] = std::visit([](auto v) { return nlohmann::json(v); }, run.values[i]);
    }
    nlohmann::json path_json = nlohmann::json::array();
    // Each point becomes an array of two, such as [1, 100.5].
    for (const PricePoint& p : price_path) path_json.push_back({p.trade, p.price});
    const nlohmann::json record = {
        {"index", run.index},
        {"folder", run.folder},
        {"values", values},
        {"seed", run.seed},
        {"summary",
         {{"ticks", plan.ticks},
          {"orders", summary.orders},
          {"trades", summary.trades},
          {"price_first", number_or_null(summary.price_first)},
          {"price_last", number_or_null(summary.price_last)},
          {"price_min", number_or_null(summary.price_min)},
          {"price_max", number_or_null(summary.price_max)},
          {"return_mean", number_or_null(summary.return_mean)},
          {"return_sd", number_or_null(summary.return_sd)},
          {"return_kurtosis", number_or_null(summary.return_kurtosis)},
          {"spread_mean", number_or_null(summary.spread_mean)},
          {"wall_seconds", summary.wall_seconds}}},
        {"price_path", path_json}};
    return write_file_atomically(path, record.dump() + "\n");
}

}  // namespace qorv::sweep
