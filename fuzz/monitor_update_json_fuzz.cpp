// Engine monitoring updates and command replies (MessagePack) to the JSON
// frames the monitor bridge sends to browsers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/json_text.hpp"
#include "web_bridge/frames.hpp"
#include "web_bridge/json_convert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto value = qorv::web_bridge::msgpack_to_json(std::span<const std::uint8_t>(data, size));
    if (!value) return 0;
    // A short input nests too little to overflow the library's recursive
    // writer, so both writers can be held against each other there.
    if (size < 256 && qorv::web_bridge::to_compact_json(*value) !=
                          value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
        __builtin_trap();
    }
    const std::string frame = qorv::web_bridge::monitor_frame(std::move(*value));
    // Every frame the bridge writes must read back as JSON; the frame wraps
    // the update, one level deeper than the update itself may go.
    if (!qorv::parse_json_bounded(frame, qorv::web_bridge::k_max_nesting + 1)) __builtin_trap();
    return 0;
}
