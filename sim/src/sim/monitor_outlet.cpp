/*
 * Runs the gateway's monitor publisher on its own thread, fed by a bounded channel whose sending
 * end goes to the caller.
 */
#include "sim/monitor_outlet.hpp"

#include "common/log.hpp"
#include "zmq_gateway.hpp"

namespace qorv::sim {

std::pair<MonitorOutlet, Sender<engine::MonitorUpdate>> MonitorOutlet::start(std::string endpoint) {
    auto [sender, receiver] = bounded_channel<engine::MonitorUpdate>(engine::monitor_channel_capacity);
    MonitorOutlet outlet;
    outlet.context_ = std::make_unique<zmq::context_t>(1);
    // The thread refers to the context itself, which lives on the heap, so moving the outlet
    // leaves that reference valid.
    outlet.publisher_ = std::jthread([&context = *outlet.context_, endpoint = std::move(endpoint),
                                      updates = std::move(receiver)]() mutable {
        if (auto published = engine::run_monitor_publisher(context, endpoint, std::move(updates)); !published) {
            QORV_ERROR("qorv_sim", "The engine's monitoring updates are not published: {}", published.error());
        }
    });
    return {std::move(outlet), std::move(sender)};
}

MonitorOutlet::~MonitorOutlet() {
    // A moved-from outlet has no thread to join.
    if (publisher_.joinable()) publisher_.join();
}

}  // namespace qorv::sim
