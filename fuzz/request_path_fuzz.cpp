// HTTP request targets to the components of a static file path.
// fuzz dictionary: http
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web_bridge/request_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const auto parts = qorv::web_bridge::split_target(target);
    auto components = qorv::web_bridge::decode_request_path(parts.path);
    if (components) {
        for (const auto& c : *components) {
            // Nothing that could step out of the root may come through.
            if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos ||
                c.find('\0') != std::string::npos) {
                __builtin_trap();
            }
        }
        (void)qorv::web_bridge::media_type_for(components->empty() ? std::string_view() : components->back());
    }
    return 0;
}
