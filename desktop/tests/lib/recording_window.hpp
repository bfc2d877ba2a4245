#pragma once
// A window that a page command can be served for without a screen: it has
// the label and address it is given and keeps the scripts run in it.
#include <string>
#include <utility>
#include <vector>

#include "lib/page_commands.hpp"

namespace qorv::desktop {

class RecordingWindow final : public CallingWindow {
public:
    RecordingWindow(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}
    std::string label() const override { return label_; }
    std::string page_url() const override { return url_; }
    std::string title() const override { return "QORV Market Simulation"; }
    std::pair<int, int> inner_size() const override { return {1440, 900}; }
    bool is_visible() const override { return true; }
    void evaluate_script(std::string script) override { scripts.push_back(std::move(script)); }
    std::vector<std::string> scripts;

private:
    std::string label_, url_;
};

}  // namespace qorv::desktop
