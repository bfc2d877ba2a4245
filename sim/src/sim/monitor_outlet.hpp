#pragma once
// The engine's monitoring updates published on the monitor endpoint of its
// file, as qorv-engine publishes them (the gateway's own monitor publisher),
// so that qorv-monitor shows a qorv-sim run as it shows a networked one.
// Nothing else of the gateway is bound: in one process nobody sends orders
// or commands and nobody subscribes to feedback.
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <zmq.hpp>

#include "common/channel.hpp"
#include "messages/monitor_update_message.hpp"

namespace qorv::sim {

class MonitorOutlet {
public:
    // Binds `endpoint` on a thread of its own and publishes what the returned
    // sender brings. An endpoint that cannot be bound is logged, and updates
    // sent then find the channel closed; the run goes on, as qorv-engine's
    // does without its monitor socket.
    static std::pair<MonitorOutlet, Sender<engine::MonitorUpdate>> start(std::string endpoint);

    MonitorOutlet(MonitorOutlet&&) noexcept = default;
    MonitorOutlet& operator=(MonitorOutlet&&) noexcept = default;
    // Waits for the publisher, which ends once the sender is gone: release
    // the sender (the engine that holds it) first.
    ~MonitorOutlet();

private:
    MonitorOutlet() = default;

    std::unique_ptr<zmq::context_t> context_;
    std::jthread publisher_;
};

}  // namespace qorv::sim
