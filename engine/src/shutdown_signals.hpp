#pragma once
// Ctrl-C and SIGTERM end the engine the way a Stop command would: the open
// persistence run is flushed and closed (every writer finishes its file, the
// manifest says closed), then the process exits with status 0. A second
// signal ends the process at once.
//
// The signals are blocked in every thread and taken by one watcher thread
// with sigwait, so no handler runs inside the engine or a writer. The
// watcher only raises a flag; the engine thread meets it through its
// EngineIo, as a Stop command that no client sent.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "engine/engine_io.hpp"

namespace qorv::engine {

class ShutdownSignals {
public:
    // Blocks SIGINT and SIGTERM in the calling thread, which every thread
    // created afterwards inherits: call it before any other thread starts.
    static ShutdownSignals install();

    ShutdownSignals(ShutdownSignals&&) noexcept = default;
    ShutdownSignals& operator=(ShutdownSignals&&) noexcept = default;
    ~ShutdownSignals();

    // Set once the first signal has arrived.
    std::shared_ptr<const std::atomic<bool>> requested() const { return requested_; }

private:
    ShutdownSignals() = default;

    std::shared_ptr<std::atomic<bool>> requested_;
    std::shared_ptr<std::atomic<bool>> quit_watcher_;
    std::jthread watcher_;
};

// The longest an idle engine sleeps before it looks for a signal's Stop:
// nothing wakes it for a signal, since the watcher only raises a flag.
inline constexpr std::chrono::milliseconds signal_stop_look{100};

// Passes everything through to `inner`, except that once `requested` is set
// the next command the engine asks for is a Stop, whose reply goes nowhere;
// the engine's next request for a command after that calls `stopped`.
class StopOnSignalIo final : public EngineIo {
public:
    StopOnSignalIo(std::unique_ptr<EngineIo> inner, std::shared_ptr<const std::atomic<bool>> requested,
                   std::function<void()> stopped);

    std::optional<OrderInput> try_recv_order() override;
    std::optional<OrderInput> recv_order() override;
    std::optional<OrderInput> recv_order_timeout(std::chrono::nanoseconds timeout) override;
    std::optional<ControlCommand> try_recv_command() override;
    bool send_feedback(std::span<const std::uint8_t> message) override;
    bool take_feedback_parts(const FeedbackParts& parts) override;
    bool send_monitor_update(MonitorUpdate&& update) override;
    bool send_response(CommandResponse&& response) override;
    void emit_feedback_document(const nlohmann::json& document) override;
    std::size_t order_queue_len() override;
    std::span<const OrderInput> upcoming_orders() override;
    bool await_input(std::chrono::nanoseconds limit) override;
    bool wait_for_input(std::chrono::nanoseconds timeout) override;

private:
    enum class Stage { Running, StopGiven, Stopped };

    // A signal has asked for the Stop that the engine has not yet taken.
    bool stop_waiting() const;

    // Takes the inner transport's next item and the rest of its batch.
    OrderInput* take_order_slow() override;

    std::unique_ptr<EngineIo> inner_;
    std::shared_ptr<const std::atomic<bool>> requested_;
    std::function<void()> stopped_;
    Stage stage_ = Stage::Running;
};

}  // namespace qorv::engine
