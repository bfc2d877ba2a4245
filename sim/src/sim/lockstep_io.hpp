#pragma once
// The engine's transport in qorv-sim, where the engine runs on the trader's
// thread in lock-step with it: the trader hands over one order, the engine's
// pass takes it, and the feedback the pass sends waits here, as the frame the
// trader would read from the bytes qorv-engine publishes (taken from the
// message's parts, never encoded), until the trader reads it. Nothing here
// waits or locks: the engine is driven only with an order waiting, so it
// never runs out of input, and no other thread reaches it.
//
// Commands do not come through here: the exchange applies each one with the
// engine's own handling as the trader sends it, and takes the response that
// this transport keeps.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "common/channel.hpp"
#include "data_interface/feedback_decoder.hpp"
#include "engine/engine_io.hpp"
#include "messages/monitor_update_message.hpp"

namespace qorv::sim {

// Feedback frames held for the trader, as many as the trader's subscription
// queues from qorv-engine's publisher before it drops; a lock-step trader
// reads each before its next order, so one is all there ever is.
inline constexpr std::size_t feedback_queue_limit = 1000;

class LockstepIo final : public engine::EngineIo {
public:
    // Monitoring updates go to `monitor` (dropped when it is full or gone);
    // without it, to nobody.
    explicit LockstepIo(std::optional<Sender<engine::MonitorUpdate>> monitor = std::nullopt);

    // The one item the engine's next pass takes. Call it only once the
    // previous one has been taken.
    void put_order(const engine::OrderInput& item) noexcept;
    bool order_waiting() const noexcept { return batch_next_ != batch_end_; }
    // Moves the oldest feedback frame not yet read into `out` (whose vectors
    // come back for reuse); false when none waits.
    bool take_feedback(trader::FeedbackFrame& out) noexcept;
    // The engine's answer to the command it was last given.
    std::optional<engine::CommandResponse> take_response();

    std::optional<engine::OrderInput> try_recv_order() override;
    // Never wait: in lock-step, what has not been put here does not come.
    std::optional<engine::OrderInput> recv_order() override;
    std::optional<engine::OrderInput> recv_order_timeout(std::chrono::nanoseconds timeout) override;
    std::optional<engine::ControlCommand> try_recv_command() override;
    // False, and the frame dropped, when feedback_queue_limit frames wait.
    bool take_feedback_parts(const engine::FeedbackParts& parts) override;
    // The engine sends its feedback as parts; bytes, were any to come, are
    // read as the trader's bridge reads them (a frame it cannot read is
    // logged and dropped).
    bool send_feedback(std::span<const std::uint8_t> message) override;
    bool send_monitor_update(engine::MonitorUpdate&& update) override;
    bool send_response(engine::CommandResponse&& response) override;
    // Only a subscription command sets up these documents, and none reaches
    // an engine in qorv-sim; one would be dropped.
    void emit_feedback_document(const nlohmann::json& document) override;
    std::size_t order_queue_len() override;

private:
    engine::OrderInput slot_;
    // The frame the next message fills, once it is sure to fit; null when
    // feedback_queue_limit frames wait.
    trader::FeedbackFrame* next_frame() noexcept;

    // Reused frames: [taken_, held_) wait to be read.
    std::vector<trader::FeedbackFrame> frames_;
    std::size_t taken_ = 0;
    std::size_t held_ = 0;
    std::deque<engine::CommandResponse> responses_;
    std::optional<Sender<engine::MonitorUpdate>> monitor_;
};

}  // namespace qorv::sim
