#pragma once
// The shell's client for the engine's control endpoint: every request over
// a REQ socket of its own, one reply awaited for a bounded time. Replies are
// never decoded; that one came is what counts. Where a line of the shell
// needs a look inside one, the look is bounded in depth.
#include "common/result.hpp"
#include "lib/config.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qorv::desktop {

using Bytes = std::vector<std::uint8_t>;

// One request: connect, send `payload` as one frame, wait at most `timeout`
// for the reply and return its frames joined. Errors: "connect: {}",
// "send: {}", "recv: {}", or "timeout (5s)" for the default limit.
Result<Bytes> zmq_request(const std::string& endpoint, const Bytes& payload,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Sends "GetStatus" until any reply comes (true) or the deadline passes
// (false), pausing 500 ms after each failed attempt.
bool wait_engine_ready(std::uint16_t control_port, std::uint64_t timeout_s);

// Told of each command that the engine answered with an Error response.
using EngineRefusal = std::function<void(const std::string&)>;

// Sends the configured initial commands in order; the number sent, or the
// first failure. A command the engine answers with an Error still counts
// as sent (a reply came) and is passed to `on_refusal`.
Result<std::uint32_t> send_init_commands(const Config& config, const EngineRefusal& on_refusal = {});

// Replies are looked into no deeper than this: the engine's answers nest a
// few levels, and a reply from anything else may nest without end.
inline constexpr std::uint32_t reply_depth_budget = 64;

// The message of an engine Error response; nothing for any other reply.
std::optional<std::string> engine_error_message(const Bytes& reply);

// A reply as the shell's own lines show it: compact JSON when it is exactly
// one MessagePack value within the depth budget, else its bytes as UTF-8
// text with each invalid sequence replaced.
std::string reply_display(const Bytes& reply);

// The TOML value in its shortest MessagePack form; table entries in
// ascending key order, date-times as a one-element array of their text.
Result<Bytes> toml_to_msgpack(const toml::node& value);

// How an initial command is named in the log: a string as itself, anything
// else as a debug rendering naming its TOML kinds.
std::string command_display(const toml::node& value);

}  // namespace qorv::desktop
