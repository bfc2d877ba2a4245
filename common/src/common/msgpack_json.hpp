#pragma once
// MessagePack form of a generic JSON value.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace qorv {

// Appends the MessagePack form of value to out: unsigned numbers take the
// unsigned forms, signed numbers the signed ones (non-negative values as
// unsigned), floats float 64, binary bin, and object members follow in
// ascending byte order of their keys.
void encode_json_value_msgpack(const nlohmann::json& value, std::vector<std::uint8_t>& out);

}  // namespace qorv
