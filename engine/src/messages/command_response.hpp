#pragma once
// The reply to one control command and its MessagePack form.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qorv::engine {

// Namespaced so that `Config` and `Error` do not collide with the engine's
// configuration record and other error types.
namespace response {

struct Ok {
    std::string message;
    bool operator==(const Ok&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
// The status document.
struct Status {
    nlohmann::json document;
    bool operator==(const Status&) const = default;
};
// The configuration document.
struct Config {
    nlohmann::json document;
    bool operator==(const Config&) const = default;
};

}  // namespace response

using CommandResponse = std::variant<response::Ok, response::Error, response::Status, response::Config>;

// "Ok", "Error", "Status" or "Config".
std::string_view command_response_name(const CommandResponse& response);

// Appends the response's one map entry (its variant name, then its payload)
// without the enclosing map header: the control socket wraps it in a
// one-entry map, the stdio reply puts it beside its "type" entry.
void write_command_response_entry(std::vector<std::uint8_t>& out, const CommandResponse& response);

// The control socket's reply: a one-entry map {name: payload}. Fails only when
// memory runs out while the bytes are built.
Result<std::vector<std::uint8_t>> encode_command_response(const CommandResponse& response);

}  // namespace qorv::engine
