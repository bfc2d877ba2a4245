#pragma once
// The exchange engine in the trader's own process, as the trader's order and
// command channel: an order sent is taken at once by one pass of the engine's
// own run loop, on the caller's thread, and the feedback that pass sends is
// the next frame read; a command is applied with the engine's own control
// handling and answered with the reply qorv-engine's control socket would
// send. The engine records its run as it does on its own (its writer
// threads), and builds its monitoring updates for whoever listens.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "messages/monitor_update_message.hpp"
#include "model/order_channel.hpp"
#include "sim/lockstep_io.hpp"

namespace qorv::sim {

class InProcessExchange final : public trader::OrderChannel, public trader::CommandChannel {
public:
    // The engine as qorv-engine builds it from `config`, in its state before
    // any command; its monitoring updates go to `monitor` when given, and
    // its recording keeps the row-group journal unless told otherwise. Fails
    // with the engine's construction error.
    static Result<InProcessExchange> create(const engine::Config& config,
                                            std::optional<Sender<engine::MonitorUpdate>> monitor = std::nullopt,
                                            bool row_group_journal = true);

    // Fails, without taking the order, when the engine does not run (no
    // Start came, or a Stop did).
    Result<void, std::string> send_order(const trader::AgentOrder& order) override;
    // The same for a batch end, which the engine has taken when this returns.
    Result<void, std::string> send_batch_end(std::uint64_t timestamp) override;
    // The engine has answered by the time send_order returns: nothing comes
    // by waiting, so neither call waits.
    bool recv_feedback(trader::FeedbackFrame& out) override;
    bool try_recv_feedback(trader::FeedbackFrame& out) override;

    Result<std::string, std::string> send_command(std::string_view name) override;
    Result<std::string, std::string> send_param_command(const nlohmann::json& command) override;

    const engine::Engine& engine() const noexcept { return engine_; }

    // Shows `observer` every feedback frame the trader reads, as it reads it.
    void observe_feedback(std::function<void(const trader::FeedbackFrame&)> observer) {
        observer_ = std::move(observer);
    }

private:
    InProcessExchange(engine::Engine engine, LockstepIo* io) : engine_(std::move(engine)), io_(io) {}

    Result<std::string, std::string> answer(std::span<const std::uint8_t> request);
    Result<void, std::string> hand_over(const engine::OrderInput& item);

    engine::Engine engine_;
    LockstepIo* io_;  // the engine's transport, owned by the engine
    std::function<void(const trader::FeedbackFrame&)> observer_;
};

}  // namespace qorv::sim
