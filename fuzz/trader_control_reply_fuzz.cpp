// An engine control reply as the trader reads it: decoded as a generic value
// and written out as the JSON text the trader hands on.
#include <cstddef>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "model/zmq_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = qorv::trader::control_reply_text(std::span<const std::uint8_t>(data, size));
    if (!text) return 0;
    // The text is JSON again, at any accepted depth.
    const auto back = qorv::parse_json_bounded(*text, 1024);
    if (!back) __builtin_trap();
    // A short input nests too little to overflow the library's recursive
    // writer, so both writers can be held against each other there.
    if (size < 256 && back->dump() != *text) __builtin_trap();
    return 0;
}
