// The engine's configuration file text.
// fuzz dictionary: toml
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto config = qorv::engine::parse_config_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!config) (void)config.error().display();
    return 0;
}
