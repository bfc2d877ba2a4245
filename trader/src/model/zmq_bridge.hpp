#pragma once
// The trader's one connection to the exchange engine: a PUSH socket for the
// agents' orders, a SUB socket for every feedback frame and a REQ socket for
// control commands. Every message is one MessagePack frame. The bridge
// belongs to the thread that runs the simulation; it is the trader's order
// and command channel to an engine in another process.
//
// Orders are written straight from the agent's order into one reused buffer
// and feedback frames are decoded in place from the received message, so a
// lock-step pass allocates nothing once warm.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/actions.hpp"
#include "common/result.hpp"
#include "data_interface/feedback_decoder.hpp"
#include "model/order_channel.hpp"

namespace qorv::trader {

inline constexpr std::string_view kBridgeTarget = "qorv_trader::model::zmq_bridge";

// Option values the bridge sets; a control exchange waits at most
// kControlSendTimeoutMs for the send and kControlReplyTimeoutMs for the reply.
inline constexpr int kOrderSendTimeoutMs = 5000;
inline constexpr int kFeedbackRecvTimeoutMs = 1;
inline constexpr int kControlReplyTimeoutMs = 10000;
inline constexpr int kControlSendTimeoutMs = 5000;

// Appends the order's MessagePack map (nine entries, keys in byte order) to
// `out`. A price that is not finite goes out as nil.
void encode_submit_order(const AgentOrder& order, std::vector<std::uint8_t>& out);

class ZmqBridge final : public OrderChannel, public CommandChannel {
public:
    ZmqBridge(std::string host, std::uint16_t order_port, std::uint16_t feedback_port, std::uint16_t control_port);
    ~ZmqBridge() override;
    ZmqBridge(const ZmqBridge&) = delete;
    ZmqBridge& operator=(const ZmqBridge&) = delete;

    Result<void, std::string> connect();
    bool connected() const noexcept { return connected_; }

    Result<void, std::string> send_order(const AgentOrder& order) override;
    // Sends bytes already encoded as one order frame.
    Result<void, std::string> send_order_bytes(const std::vector<std::uint8_t>& bytes);

    // Takes at most one frame, waiting at most the 1 ms receive time-out.
    // False when nothing usable arrived; a receive error other than the
    // time-out and an undecodable frame are logged and also give false.
    bool recv_feedback(FeedbackFrame& out) override;
    // As recv_feedback, but only a frame already queued: it never waits.
    bool try_recv_feedback(FeedbackFrame& out) override;

    // Waits, at most `limit`, until the feedback socket's connection to the
    // engine has completed its handshake; true once it has. From then on
    // the socket's subscription is on its way to the engine's publisher.
    bool wait_feedback_live(std::chrono::milliseconds limit);

    // Discards every frame already queued without waiting; returns how many.
    std::uint32_t drain_feedback();

    // The request-reply exchange of a command without fields (its bare name)
    // and of a command with fields (the whole one-entry map). The reply comes
    // back as compact JSON text, an error reply included.
    Result<std::string, std::string> send_command(std::string_view name) override;
    Result<std::string, std::string> send_param_command(const nlohmann::json& command) override;

    // Closes PUSH, SUB and REQ in that order without waiting for unsent
    // frames; runs on destruction.
    void disconnect();

    const std::string& order_endpoint() const noexcept { return order_endpoint_; }

private:
    bool take_feedback(FeedbackFrame& out, int flags);
    void stop_sub_events();
    Result<std::string, std::string> exchange(const std::vector<std::uint8_t>& request);
    Result<void*, std::string> open_req();

    std::string host_;
    std::uint16_t order_port_;
    std::uint16_t feedback_port_;
    std::uint16_t control_port_;
    std::string order_endpoint_;
    std::string feedback_endpoint_;
    std::string control_endpoint_;
    void* context_ = nullptr;
    void* push_ = nullptr;
    void* sub_ = nullptr;
    void* req_ = nullptr;
    // Reads the SUB socket's handshake events until the first has come.
    void* sub_events_ = nullptr;
    bool feedback_live_ = false;
    bool connected_ = false;
    bool disconnect_quietly_ = false;  // a reconnect clears the old state without the closing line
    std::vector<std::uint8_t> order_bytes_;
};

}  // namespace qorv::trader
