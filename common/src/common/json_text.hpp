#pragma once
// JSON text to and from generic values, for text that comes from outside or
// goes back out to it. Both directions are safe at any depth: the writer
// keeps its own stack instead of recursing, and the reader refuses to open a
// container past a bound, so neither a deep document nor a deep frame can
// exhaust a thread's stack, whatever frame sizes a build gives the code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qorv {

// Compact JSON, byte for byte what nlohmann's dump(-1) writes with invalid
// UTF-8 replaced: no blanks, object members in ascending byte order of their
// keys, integral floats with ".0", shortest round-trip floats, solidus and
// non-ASCII text unescaped, control characters as \b \t \n \f \r or \u00xx.
std::string to_compact_json(const nlohmann::json& value);

// One JSON document; nothing when the text is not JSON, holds text that is
// not UTF-8 or opens more than `max_depth` nested arrays and objects.
std::optional<nlohmann::json> parse_json_bounded(std::string_view text, std::uint32_t max_depth);

}  // namespace qorv
