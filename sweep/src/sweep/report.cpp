/*
 * Gathers the records of a sweep's done runs into one JSON object and sets it, with the chart
 * library and the page's script, into an HTML template. `write_report` plans the sweep from its
 * file, has `report_page` build the whole text in memory, and only then writes it to the target. A
 * sweep that cannot be planned gives `k_exit_refused`; a failure after that gives 1.
 */
#include "sweep/report.hpp"

#include "sweep/commands.hpp"
#include "sweep/layout.hpp"
#include "sweep/report_assets.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace qorv::sweep {

namespace {

constexpr std::size_t k_price_paths = 6;

constexpr const char* k_measures[] = {"orders",    "trades",      "price_first",     "price_last",
                                      "price_min", "price_max",   "return_mean",     "return_sd",
                                      "return_kurtosis", "spread_mean", "wall_seconds"};

// Text inside a script element ends at the first "</": JSON may write the
// slash escaped, which keeps the element whole.
std::string script_safe(std::string text) {
    // Steps over the three characters just written, so the search goes on behind them: "</script>"
    // becomes "<\/script>".
    for (std::size_t at = 0; (at = text.find("</", at)) != std::string::npos; at += 3) text.replace(at, 2, "<\\/");
    return text;
}

// Looks at each input character once, so the ampersand of an entity it has just written is not
// escaped again.
std::string html_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

Result<std::string> report_page(const Plan& plan, const std::string& title) {
    nlohmann::json parameters = nlohmann::json::array();
    for (const Parameter& p : plan.vary) parameters.push_back({{"column", p.column}, {"key", p.key}});
    nlohmann::json runs = nlohmann::json::array();
    nlohmann::json paths = nlohmann::json::array();
    for (const PlannedRun& run : plan.runs) {
        if (!run_done(plan, run)) continue;
        const std::filesystem::path record_path = run_path(plan, run) / "run.json";
        std::ifstream in(record_path);
        // With exceptions off, a file that is missing or is not JSON comes back as a discarded
        // value, which the check below turns into an error for the whole page.
        nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
        if (record.is_discarded() || !record.contains("summary")) {
            return unexpected(fmt::format("{}: not a run's record", record_path.string()));
        }
        // `record` is not const, so a missing "values" or "price_path" reads as null; only a
        // missing "summary" is refused.
        runs.push_back({{"values", record["values"]}, {"seed", run.seed}, {"summary", record["summary"]}});
        // Keeps to the first seed, so that the paths shown differ by their varied values and not
        // by seed. Runs are taken in plan order until `k_price_paths` are found.
        if (run.seed == plan.seeds.front() && paths.size() < k_price_paths) {
            paths.push_back({{"label", run_label(run, plan)}, {"points", record["price_path"]}});
        }
    }
    const nlohmann::json data = {{"parameters", parameters}, {"measures", k_measures},
                                 {"runs", runs},             {"paths", paths},
                                 {"planned", plan.runs.size()}, {"seeds", plan.seeds.size()}};
    // Doubled braces come out as single ones. The braces inside the scripts and the data need no
    // doubling, because they are arguments and fmt does not parse those.
    return fmt::format(
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Sweep: {0}</title>\n"
        "<style>\n"
        "body {{ font: 13px system-ui, sans-serif; margin: 24px; color: #1f2937; background: #fff; }}\n"
        "h1 {{ font-size: 20px; margin: 0 0 4px; }} h2 {{ font-size: 15px; margin: 24px 0 8px; }}\n"
        ".grid {{ display: grid; grid-template-columns: repeat(auto-fill, minmax(420px, 1fr)); gap: 12px; }}\n"
        "figure {{ margin: 0; height: 300px; display: flex; flex-direction: column; }}\n"
        "figure canvas {{ flex: 1; min-height: 0; }} figcaption {{ color: #64748b; font-size: 11px; }}\n"
        "</style>\n</head>\n<body>\n<h1>Sweep: {0}</h1>\n<p id=\"runs\"></p>\n<div id=\"charts\"></div>\n"
        "<script>{1}</script>\n<script id=\"sweep-data\" type=\"application/json\">{2}</script>\n"
        "<script>{3}</script>\n</body>\n</html>\n",
        html_escaped(title), script_safe(std::string(k_chart_js)), script_safe(data.dump()),
        script_safe(std::string(k_report_js)));
}

int write_report(const ReportOptions& options) {
    Result<Plan> plan = plan_sweep_file(options.sweep_file, options.max_runs);
    if (!plan) {
        say(fmt::format("qorv-sweep: {}", plan.error()));
        return k_exit_refused;
    }
    Result<std::string> page = report_page(*plan, options.sweep_file.string());
    const std::filesystem::path target = options.page.empty() ? plan->output / "report.html" : options.page;
    // Carries a page error over into `written`, so that nothing is written then and one branch
    // below reports both kinds of failure.
    Result<void> written = page ? write_file_atomically(target, *page) : Result<void>(unexpected(page.error()));
    if (!written) {
        say(fmt::format("qorv-sweep: {}", written.error()));
        return 1;
    }
    say(fmt::format("qorv-sweep: the report is {}", target.string()));
    return 0;
}

}  // namespace qorv::sweep
