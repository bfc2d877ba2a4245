#include "shutdown_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/log.hpp"
#include "messages/monitor_update_message.hpp"

namespace qorv::engine {

namespace {

constexpr const char* log_target = "qorv_engine";

sigset_t shutdown_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// The owner's word to its watcher that the process is ending: a real-time
// signal, which nothing else here sends.
int wake_signal() { return SIGRTMIN; }

}  // namespace

ShutdownSignals ShutdownSignals::install() {
    const sigset_t set = shutdown_set();
    sigset_t before;
    sigset_t with_wake = set;
    sigaddset(&with_wake, wake_signal());
    // The watcher inherits the wake signal blocked, so that a wake sent the
    // moment it starts waits for it instead of ending the process; every
    // other thread keeps the default.
    ::pthread_sigmask(SIG_BLOCK, &with_wake, &before);

    ShutdownSignals signals;
    signals.requested_ = std::make_shared<std::atomic<bool>>(false);
    signals.quit_watcher_ = std::make_shared<std::atomic<bool>>(false);
    signals.watcher_ = std::jthread([requested = signals.requested_, quit = signals.quit_watcher_, with_wake] {
        ::pthread_setname_np(::pthread_self(), "signal-watch");
        while (!quit->load()) {
            const int signal = ::sigwaitinfo(&with_wake, nullptr);
            if (signal != SIGINT && signal != SIGTERM) continue;
            if (requested->exchange(true)) {
                QORV_WARN(log_target, "{} received again: exiting at once", signal_name(signal));
                std::_Exit(128 + signal);
            }
            QORV_INFO(log_target, "{} received: stopping the engine", signal_name(signal));
        }
    });

    sigset_t after = before;
    sigaddset(&after, SIGINT);
    sigaddset(&after, SIGTERM);
    ::pthread_sigmask(SIG_SETMASK, &after, nullptr);
    return signals;
}

// A short run's exit would otherwise wait for the watcher to look at its
// flag of its own accord.
ShutdownSignals::~ShutdownSignals() {
    if (!quit_watcher_) return;
    quit_watcher_->store(true);
    if (watcher_.joinable()) ::pthread_kill(watcher_.native_handle(), wake_signal());
}

StopOnSignalIo::StopOnSignalIo(std::unique_ptr<EngineIo> inner, std::shared_ptr<const std::atomic<bool>> requested,
                               std::function<void()> stopped)
    : inner_(std::move(inner)), requested_(std::move(requested)), stopped_(std::move(stopped)) {}

// Orders from the inner transport's batch are served from this one's batch
// pointers first, whichever call takes them.
std::optional<OrderInput> StopOnSignalIo::try_recv_order() {
    if (batch_next_ != batch_end_) return std::move(*batch_next_++);
    return inner_->try_recv_order();
}

OrderInput* StopOnSignalIo::take_order_slow() {
    OrderInput* item = inner_->take_order();
    if (item != nullptr) hand_over_batch(*inner_, *this);
    return item;
}

std::optional<OrderInput> StopOnSignalIo::recv_order() {
    if (batch_next_ != batch_end_) return std::move(*batch_next_++);
    return inner_->recv_order();
}

std::optional<OrderInput> StopOnSignalIo::recv_order_timeout(std::chrono::nanoseconds timeout) {
    if (batch_next_ != batch_end_) return std::move(*batch_next_++);
    return inner_->recv_order_timeout(timeout);
}

std::optional<ControlCommand> StopOnSignalIo::try_recv_command() {
    switch (stage_) {
        case Stage::Running:
            if (requested_->load()) {
                stage_ = Stage::StopGiven;
                return ControlCommand{cmd::Stop{}};
            }
            return inner_->try_recv_command();
        case Stage::StopGiven:
            // The engine asks again only after the Stop has been applied
            // whole: the run is closed.
            stage_ = Stage::Stopped;
            if (stopped_) stopped_();
            return std::nullopt;
        case Stage::Stopped: return std::nullopt;
    }
    return std::nullopt;
}

bool StopOnSignalIo::send_feedback(std::span<const std::uint8_t> message) { return inner_->send_feedback(message); }

bool StopOnSignalIo::take_feedback_parts(const FeedbackParts& parts) { return inner_->take_feedback_parts(parts); }

bool StopOnSignalIo::send_monitor_update(MonitorUpdate&& update) {
    return inner_->send_monitor_update(std::move(update));
}

bool StopOnSignalIo::send_response(CommandResponse&& response) {
    // The reply to the Stop that no client sent: a client waiting on the
    // control socket must not receive it in place of its own.
    if (stage_ == Stage::StopGiven) return true;
    return inner_->send_response(std::move(response));
}

void StopOnSignalIo::emit_feedback_document(const nlohmann::json& document) {
    inner_->emit_feedback_document(document);
}

std::size_t StopOnSignalIo::order_queue_len() {
    return inner_->order_queue_len() + static_cast<std::size_t>(batch_end_ - batch_next_);
}

// Only once this transport's batch is used up does the inner one hold more.
std::span<const OrderInput> StopOnSignalIo::upcoming_orders() {
    if (batch_next_ != batch_end_) return std::span<const OrderInput>(batch_next_, batch_end_);
    return inner_->upcoming_orders();
}

bool StopOnSignalIo::await_input(std::chrono::nanoseconds limit) {
    if (batch_next_ != batch_end_ || stop_waiting()) return true;
    return inner_->await_input(limit);
}

bool StopOnSignalIo::wait_for_input(std::chrono::nanoseconds timeout) {
    if (batch_next_ != batch_end_ || stop_waiting()) return true;
    return inner_->wait_for_input(std::min<std::chrono::nanoseconds>(timeout, signal_stop_look)) || stop_waiting();
}

bool StopOnSignalIo::stop_waiting() const { return stage_ == Stage::Running && requested_->load(); }

}  // namespace qorv::engine
