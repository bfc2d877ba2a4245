// What qorv-desktop reads from outside, chosen by the first byte: 0 a reply
// on the engine's control port (the refusal text and the shell's log line
// look into it); 1 a message that a page posts; 2 a page command with the
// label and address of its window, through the permission routing; 3 the
// first reply of the monitor's HTTP port to the readiness probe.
// fuzz dictionary: json
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "health/health.hpp"
#include "lib/context.hpp"
#include "lib/page_commands.hpp"
#include "lib/permissions.hpp"
#include "lib/recording_window.hpp"
#include "zmq_cmd/zmq_cmd.hpp"

namespace {

using namespace qorv::desktop;

const AppContext& context() {
    static const AppContext built = build_app_context({});
    return built;
}

void engine_reply(std::string_view bytes) {
    const Bytes reply(bytes.begin(), bytes.end());
    (void)engine_error_message(reply);
    (void)reply_display(reply);
}

void page_message(std::string_view text) {
    // The splash page: local, in window "main", so every route is open to it.
    RecordingWindow window("main", "http://localhost:1420/");
    const PageReply reply = serve_page_message(context(), window, text);
    if (!reply && reply.error().empty()) __builtin_trap();
    if (window.scripts.size() > 1) __builtin_trap();
}

void routing(std::string_view input) {
    // command NUL label NUL page address
    std::string_view parts[3];
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t nul = input.find('\0');
        parts[i] = input.substr(0, nul);
        input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    }
    parts[2] = input;
    const PageOrigin origin = classify_page(parts[2], context().config.dev_url.text());
    const PageCommandRoute route = route_page_command(context().authority, parts[0], parts[1], parts[1], origin);
    // Only local pages of window "main" are granted anything.
    if (std::holds_alternative<ToFramework>(route) && (!origin.local || parts[1] != "main")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: engine_reply(rest); break;
        case 1: page_message(rest); break;
        case 2: routing(rest); break;
        default: (void)http_reply_ready(rest); break;
    }
    return 0;
}
