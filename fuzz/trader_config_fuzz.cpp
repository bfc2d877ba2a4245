// The trader's configuration file text, through the reader and the start-up
// checks (which read every value the reader let through).
// fuzz dictionary: toml
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/trader_config.hpp"
#include "config/validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto config = qorv::trader::parse_trader_config(std::string_view(reinterpret_cast<const char*>(data), size));
    if (config) (void)qorv::trader::check_runnable(*config);
    return 0;
}
