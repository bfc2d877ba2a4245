#pragma once
// The serving of page commands, apart from any window toolkit: a call is
// routed through the authority, then served by the built-in queries or by
// the shell's own handler.
#include "common/result.hpp"
#include "lib/context.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qorv::desktop {

// What a served command may ask of the calling window.
class CallingWindow {
public:
    virtual ~CallingWindow() = default;
    virtual std::string label() const = 0;
    virtual std::string page_url() const = 0;
    virtual std::string title() const = 0;
    virtual std::pair<int, int> inner_size() const = 0;
    virtual bool is_visible() const = 0;
    virtual void evaluate_script(std::string script) = 0;
};

// The reply to a page's call: a JSON value, or the error text the page's
// call fails with.
using PageReply = Result<nlohmann::json>;

// `command` with its `args` (an object, or null when the page sent none).
PageReply serve_page_command(const AppContext& context, CallingWindow& window, std::string_view command,
                             const nlohmann::json& args);

// Page messages nesting arrays and objects deeper than this are refused as
// malformed: no page command takes more than a flat object of arguments.
inline constexpr std::uint32_t max_page_message_nesting = 128;

// A message posted by the page-side shim: {"cmd": "...", "args": {...}}.
PageReply serve_page_message(const AppContext& context, CallingWindow& window, std::string_view message);

// Top-level navigation is refused to local files: a page must not be able
// to send a window to the machine's own files.
bool navigation_allowed(std::string_view url);

// Installed at document start in every page: window.qorv.invoke(command,
// args) returns a promise of the reply, or rejects with the error text.
extern const char* const page_shim_script;

}  // namespace qorv::desktop
