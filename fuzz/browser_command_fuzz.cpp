// Browser text to the engine's command request, as the monitor bridge's
// forwarder builds it.
// fuzz dictionary: json
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web_bridge/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = qorv::web_bridge::control_request_from_text(text);
    if (request && request->bytes.empty()) __builtin_trap();
    return 0;
}
