#include "sweep/sim_body.hpp"

#include "sim/run_sim.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

namespace qorv::sweep {

namespace {

namespace fs = std::filesystem;

// The price path kept for the report.
constexpr std::size_t k_price_path_points = 500;

// The engine records the run in runs/<run_id>/ of its data directory, the
// run's folder: its streams and manifest go up into the folder itself, so
// that the dataset's folders hold them directly.
Result<void> lift_recorded_run(const fs::path& folder, const fs::path& run_dir) {
    const fs::path recorded = run_dir.is_absolute() ? run_dir : folder / run_dir;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(recorded, ec)) {
        fs::rename(entry.path(), folder / entry.path().filename(), ec);
        if (ec) return unexpected(fmt::format("{}: {}", entry.path().string(), ec.message()));
    }
    if (ec) return unexpected(fmt::format("{}: {}", recorded.string(), ec.message()));
    fs::remove_all(folder / "runs", ec);
    return {};
}

}  // namespace

RunBody simulation_body() {
    return [](const RunContext& context) -> Result<RunOutcome> {
        SummaryAccumulator summary;
        sim::SimOptions options;
        options.engine_config = "engine.toml";
        options.trader.config = "trader.toml";
        options.trader.agents = context.agents;
        options.trader.seed = context.run.seed;
        options.trader.ticks = context.plan.ticks;
        // A run that dies is made again from the start in a fresh folder,
        // never finished from what it left: a sync per row group would buy
        // nothing.
        options.row_group_journal = false;
        // What the run saw: each order's answer holds its trades and the book
        // after it (the trader asks for both).
        options.on_feedback = [&](const trader::FeedbackFrame& frame) {
            for (const trader::FeedbackTrade& trade : frame.trades) {
                if (trade.result_code >= 1 && trade.result_code <= 3) summary.add_trade(trade.price);
            }
            if (frame.has_book && !frame.bid_prices.empty() && !frame.ask_prices.empty()) {
                summary.add_book(frame.bid_prices.front(), frame.ask_prices.front());
            }
        };
        const auto started = std::chrono::steady_clock::now();
        const sim::SimResult result = sim::run_sim(options);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (result.exit_status != 0) {
            return unexpected(fmt::format("the simulation ended with status {} (its reason is above)",
                                          result.exit_status));
        }
        summary.add_orders(result.orders);
        if (result.run_dir) {
            if (auto lifted = lift_recorded_run(context.folder, *result.run_dir); !lifted) {
                return unexpected(lifted.error());
            }
        }
        return RunOutcome{summary.finish(seconds), summary.price_path(k_price_path_points)};
    };
}

}  // namespace qorv::sweep
