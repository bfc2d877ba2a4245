#pragma once
// The page's script and the charting library it draws with (the npm
// package chart.js of sweep/report/package.json), put into the program at
// build time: a report is one file that opens anywhere, and the program
// needs nothing beside it.
#include <string_view>

namespace qorv::sweep {

extern const std::string_view k_chart_js;
extern const std::string_view k_report_js;

}  // namespace qorv::sweep
