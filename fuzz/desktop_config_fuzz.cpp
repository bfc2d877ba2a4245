// qorv-config.toml text, read into the desktop configuration, and every
// initial command converted the way the shell sends and logs it.
// fuzz dictionary: toml
#include "lib/config.hpp"
#include "zmq_cmd/zmq_cmd.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = qorv::desktop::toml_from_str_config(text);
    if (config && config->initialization) {
        for (const auto& command : config->initialization->commands) {
            static_cast<void>(qorv::desktop::toml_to_msgpack(command.command.get()));
            static_cast<void>(qorv::desktop::command_display(command.command.get()));
        }
    }
    return 0;
}
