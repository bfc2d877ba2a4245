#include "sim/in_process_exchange.hpp"

#include <memory>
#include <utility>

#include "common/platform.hpp"
#include "engine/control.hpp"
#include "engine/run_loops.hpp"
#include "messages/command_response.hpp"
#include "persistence/persistence.hpp"
#include "sim/order_handover.hpp"
#include "zmq_gateway.hpp"

namespace qorv::sim {

Result<InProcessExchange> InProcessExchange::create(const engine::Config& config,
                                                    std::optional<Sender<engine::MonitorUpdate>> monitor,
                                                    bool row_group_journal) {
    auto io = std::make_unique<LockstepIo>(std::move(monitor));
    LockstepIo* const io_view = io.get();
    auto built = engine::Engine::create(config, std::move(io), system_platform());
    if (!built) return unexpected(std::move(built.error()));
    // Engine time here is the simulation's, far ahead of the wall clock.
    built->flush_interval_on_wall_clock = true;
    if (!row_group_journal) built->persistence_writer_bodies = engine::parquet_writer_bodies(false);
    return InProcessExchange(std::move(*built), io_view);
}

Result<void, std::string> InProcessExchange::send_order(const trader::AgentOrder& order) {
    return hand_over(engine_order(order));
}

Result<void, std::string> InProcessExchange::send_batch_end(std::uint64_t timestamp) {
    return hand_over(engine::BatchEnd{timestamp});
}

Result<void, std::string> InProcessExchange::hand_over(const engine::OrderInput& item) {
    io_->put_order(item);
    // A pass that finds a command applies it and ends; none waits here, as
    // each is applied when it is sent, so the first pass takes the order.
    while (io_->order_waiting()) {
        if (engine_.life_state != engine::LifeState::Running) {
            (void)io_->try_recv_order();
            return unexpected(std::string("the engine is not running"));
        }
        engine::main_loop_pass(engine_);
    }
    return {};
}

bool InProcessExchange::recv_feedback(trader::FeedbackFrame& out) {
    if (!io_->take_feedback(out)) return false;
    if (observer_) observer_(out);
    return true;
}

bool InProcessExchange::try_recv_feedback(trader::FeedbackFrame& out) { return recv_feedback(out); }

Result<std::string, std::string> InProcessExchange::send_command(std::string_view name) {
    return answer(trader::command_request(name));
}

Result<std::string, std::string> InProcessExchange::send_param_command(const nlohmann::json& command) {
    auto request = trader::param_command_request(command);
    if (!request) return unexpected(std::move(request.error()));
    return answer(*request);
}

// The request's bytes go the way of a request to qorv-engine's control
// socket, and the reply's the way of its answer back to the trader's bridge,
// so that the engine applies what it would have read and the trader logs
// what it would have received.
Result<std::string, std::string> InProcessExchange::answer(std::span<const std::uint8_t> request) {
    const engine::CommandResponse response =
        engine::answer_control_request(request, [this](engine::ControlCommand command) -> engine::CommandResponse {
            engine::handle_control_command(engine_, std::move(command));
            // Every command is answered exactly once.
            std::optional<engine::CommandResponse> response = io_->take_response();
            if (!response) return engine::response::Error{"the engine gave no response"};
            return std::move(*response);
        });
    auto reply = engine::encode_command_response(response);
    if (!reply) return unexpected(std::move(reply.error()));
    return trader::control_reply_text(*reply);
}

}  // namespace qorv::sim
