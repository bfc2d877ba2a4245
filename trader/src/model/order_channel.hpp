#pragma once
// Where the trader meets an exchange engine: the channel its orders and the
// engine's answers travel on, and the one its control commands travel on.
// The ZeroMQ bridge is both, for an engine in another process; qorv-sim's
// in-process exchange is both, for an engine driven on the trader's own
// thread. The lock-step loop and the engine's start-up and stop commands are
// written once against these two, whichever engine is on the other side.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/actions.hpp"
#include "common/result.hpp"
#include "data_interface/feedback_decoder.hpp"

namespace qorv::trader {

class OrderChannel {
public:
    virtual ~OrderChannel() = default;

    virtual Result<void, std::string> send_order(const AgentOrder& order) = 0;
    // Takes at most one feedback frame, waiting at most the channel's short
    // receive time-out (1 ms on the bridge). False when nothing usable came.
    virtual bool recv_feedback(FeedbackFrame& out) = 0;
    // As recv_feedback, but only a frame already there: it never waits.
    virtual bool try_recv_feedback(FeedbackFrame& out) = 0;
};

class CommandChannel {
public:
    virtual ~CommandChannel() = default;

    // A command without fields (its bare name) and a command with fields (the
    // whole one-entry map). The engine's reply comes back as compact JSON
    // text, an error reply included; the error is the channel's own failure.
    virtual Result<std::string, std::string> send_command(std::string_view name) = 0;
    virtual Result<std::string, std::string> send_param_command(const nlohmann::json& command) = 0;
};

// A control command as the engine's control socket takes it, one MessagePack
// value: the bare name, or the whole one-entry map (which fails only when
// the value cannot be written).
std::vector<std::uint8_t> command_request(std::string_view name);
Result<std::vector<std::uint8_t>, std::string> param_command_request(const nlohmann::json& command);

// A control reply as the compact JSON text the channels hand back, error
// replies included; any depth up to the reply bound is written safely.
Result<std::string, std::string> control_reply_text(std::span<const std::uint8_t> reply);

// Reads one received feedback frame into `out`; a frame that does not decode
// is logged and gives false, as a frame that never came.
bool read_feedback_frame(std::span<const std::uint8_t> bytes, FeedbackFrame& out);

}  // namespace qorv::trader
