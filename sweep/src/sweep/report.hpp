#pragma once
// `qorv-sweep report SWEEP.toml`: one HTML page, whole in itself (the
// charting library, the data and the page's script inside it), with each
// summary measure against each varied parameter (the mean over seeds and
// the band from the lowest to the highest seed) and the price paths of a
// few runs. It reads the runs that are done (their "run.json"), so it can
// be made while a sweep is still running.
#include "common/result.hpp"
#include "sweep/plan.hpp"

#include <filesystem>
#include <string>

namespace qorv::sweep {

// The page for the runs of `plan` that are done.
Result<std::string> report_page(const Plan& plan, const std::string& title);

struct ReportOptions {
    std::filesystem::path sweep_file;
    std::filesystem::path page;  // empty: <output>/report.html
    std::size_t max_runs = k_default_max_runs;
};

int write_report(const ReportOptions& options);

}  // namespace qorv::sweep
