#include "zmq_gateway.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <zmq.hpp>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/rate_gate.hpp"
#include "common/result.hpp"
#include "messages/command_response.hpp"
#include "messages/control_command.hpp"
#include "messages/feedback_message.hpp"
#include "messages/order_message.hpp"

namespace qorv::engine {

namespace {

constexpr std::string_view log_target = "qorv_engine::zmq_gateway";

// A receive that keeps failing must not spin the processor or flood the log.
constexpr auto intake_recv_error_pause = std::chrono::milliseconds(10);
constexpr auto control_recv_error_pause = std::chrono::milliseconds(500);

using TaskResult = Result<void>;

std::string zmq_error_text(int errnum) { return zmq_strerror(errnum); }

// What a receiving socket accepts from one peer.
struct InboundLimits {
    std::size_t max_frame_bytes = 0;
    int queued_messages = 0;
};

constexpr InboundLimits order_limits{max_order_message_bytes, order_receive_queue_messages};
constexpr InboundLimits control_limits{control_request_cutoff_bytes, control_receive_queue_messages};

// Orders in and feedback out, the two streams that carry one message per
// order, each get one of the context's I/O threads; the other sockets share
// whichever is less busy.
enum class IoLane : std::uint8_t { Any, OrdersIn, FeedbackOut };

// A socket that closes at once: a killed or ending engine must leave nothing
// queued that keeps its port busy for the next one.
zmq::socket_t open_socket(zmq::context_t& context, zmq::socket_type type, std::optional<InboundLimits> limits,
                          IoLane lane) {
    zmq::socket_t socket(context, type);
    socket.set(zmq::sockopt::linger, 0);
    // A context with a single I/O thread (a test's) has no lanes to choose.
    if (lane != IoLane::Any && context.get(zmq::ctxopt::io_threads) >= 2) {
        socket.set(zmq::sockopt::affinity, lane == IoLane::OrdersIn ? std::uint64_t{0b01} : std::uint64_t{0b10});
    }
    if (limits) {
        socket.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(limits->max_frame_bytes));
        socket.set(zmq::sockopt::rcvhwm, limits->queued_messages);
    }
    return socket;
}

// Creates and binds a task's socket; the error is the endpoint check's or
// the library's text.
Result<zmq::socket_t> bind_socket(zmq::context_t& context, zmq::socket_type type, const std::string& endpoint,
                                  std::optional<InboundLimits> limits = std::nullopt, IoLane lane = IoLane::Any) {
    if (auto usable = check_bind_endpoint(endpoint); !usable) {
        return unexpected(std::move(usable.error()));
    }
    try {
        zmq::socket_t socket = open_socket(context, type, limits, lane);
        socket.bind(endpoint);
        return socket;
    } catch (const zmq::error_t& e) {
        return unexpected(std::string(e.what()));
    }
}

// One received message, its size and its body: the single frame in place
// (no copy), or the frames joined, up to the size cap, into a buffer that is
// reused from message to message.
class InboundMessage {
public:
    explicit InboundMessage(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    // 0, or the errno of a failed receive: EAGAIN when `flags` hold
    // ZMQ_DONTWAIT and no message is there.
    int receive(zmq::socket_t& socket, int flags = 0) {
        joined_in_use_ = false;
        if (int err = receive_frame(socket, first_, flags); err != 0) {
            return err;
        }
        size_ = first_.size();
        if (!first_.more()) {
            return 0;
        }
        // One oversized message must not pin its memory for good.
        if (joined_.capacity() > retained_join_capacity) {
            joined_ = ByteBuffer();
        }
        joined_.clear();
        joined_in_use_ = true;
        append(first_);
        // The frames of one message arrive together, so the rest are there.
        bool more = true;
        while (more) {
            if (int err = receive_frame(socket, next_); err != 0) {
                return err;
            }
            size_ += next_.size();
            append(next_);
            more = next_.more();
        }
        return 0;
    }

    // The bytes of all the frames, kept or not.
    std::size_t size() const { return size_; }

    std::span<const std::uint8_t> body() const {
        if (joined_in_use_) {
            return joined_;
        }
        return {static_cast<const std::uint8_t*>(first_.data()), first_.size()};
    }

private:
    static int receive_frame(zmq::socket_t& socket, zmq::message_t& frame, int flags = 0) {
        for (;;) {
            if (zmq_msg_recv(frame.handle(), socket.handle(), flags) >= 0) {
                return 0;
            }
            const int err = zmq_errno();
            if (err != EINTR) {
                return err;
            }
        }
    }

    // Bytes past the cap are not kept: only the first MessagePack value of a
    // body counts, and one that does not fit fails to decode as cut short.
    void append(const zmq::message_t& frame) {
        const std::size_t room = max_bytes_ - joined_.size();
        const std::size_t n = std::min(room, frame.size());
        const auto* data = static_cast<const std::uint8_t*>(frame.data());
        joined_.insert(joined_.end(), data, data + n);
    }

    static constexpr std::size_t retained_join_capacity = 64 * 1024;

    std::size_t max_bytes_;
    std::size_t size_ = 0;
    zmq::message_t first_;
    zmq::message_t next_;
    ByteBuffer joined_;
    bool joined_in_use_ = false;
};

// Sends one single-frame message; 0 or the errno of the failure.
int send_frame(zmq::socket_t& socket, zmq::message_t& frame) {
    for (;;) {
        if (zmq_msg_send(frame.handle(), socket.handle(), 0) >= 0) {
            return 0;
        }
        const int err = zmq_errno();
        if (err != EINTR) {
            return err;
        }
    }
}

// ---- order intake -----------------------------------------------------------

TaskResult run_order_intake(zmq::context_t& context, const std::string& endpoint, OrderSender order_sender) {
    auto socket = bind_socket(context, zmq::socket_type::pull, endpoint, order_limits, IoLane::OrdersIn);
    if (!socket) {
        return unexpected(fmt::format("Failed to bind PULL socket to {}: {}", endpoint, socket.error()));
    }
    QORV_INFO(log_target, "ZMQ PULL (orders) bound to {}", endpoint);

    InboundMessage message(max_order_message_bytes);
    // Set by a message that a blocking receive gave, until the socket has
    // nothing more: meanwhile the intake takes what the socket already holds
    // without waiting and publishes it in batches.
    bool draining = false;
    for (;;) {
        const int err = message.receive(*socket, draining ? ZMQ_DONTWAIT : 0);
        if (err != 0) {
            order_sender.publish();
            const bool ran_dry = err == EAGAIN && draining;
            draining = false;
            if (ran_dry) {
                continue;
            }
            if (err == ETERM) {
                return {};
            }
            QORV_ERROR(log_target, "PULL recv error: {}", zmq_error_text(err));
            std::this_thread::sleep_for(intake_recv_error_pause);
            continue;
        }
        // A message that found the intake waiting most likely finds the
        // engine waiting too: it is published at once, before the intake
        // looks for more.
        const bool awaited = !draining;
        draining = true;
        auto input = decode_order_input(message.body());
        if (!input) {
            QORV_ERROR(log_target, "Order deserialize error: {}", input.error());
            continue;
        }
        // Waits while the channel is full (publishing first what it holds):
        // an order is never dropped for lack of room. Once the engine side
        // is gone the push fails and the item is dropped.
        (void)order_sender.push(*input);
        if (awaited || order_sender.unpublished() >= intake_batch) {
            order_sender.publish();
        }
    }
}

// ---- publishers and their bridges -----------------------------------------------

using FrameSender = Sender<zmq::message_t>;

// Encodes on the bridge's own thread into one reused buffer; each frame then
// takes a copy of exactly the encoded bytes. An encoding that fails goes out
// as an empty frame.
template <class Item, class Encode>
void encode_bridge(Receiver<Item> input, FrameSender output, Encode encode) {
    ByteBuffer buffer;
    while (std::optional<Item> item = input.recv()) {
        buffer.clear();
        try {
            encode(*item, buffer);
        } catch (const std::exception&) {
            buffer.clear();
        }
        item.reset();
        std::optional<zmq::message_t> frame;
        try {
            frame.emplace(buffer.data(), buffer.size());
        } catch (const zmq::error_t&) {
            frame.emplace();
        }
        if (output.send(std::move(*frame))) {
            return;  // the publisher is gone
        }
    }
}

void monitor_encode_loop(Receiver<MonitorUpdate> monitor_receiver, FrameSender output) {
    encode_bridge(std::move(monitor_receiver), std::move(output),
                  [](const MonitorUpdate& u, ByteBuffer& out) { encode_monitor_update(u, out); });
}

template <class F, class... Args>
Result<void> spawn_detached(F&& f, Args&&... args) {
    try {
        std::thread(std::forward<F>(f), std::forward<Args>(args)...).detach();
        return {};
    } catch (const std::system_error& e) {
        return unexpected(fmt::format("failed to spawn thread: {}", e.what()));
    }
}

// Binds the socket and hands it to the engine thread, which publishes on it
// from then on; the task's work ends there.
TaskResult run_feedback_publisher(zmq::context_t& context, const std::string& endpoint,
                                  std::shared_ptr<FeedbackOutlet> outlet) {
    auto socket = bind_socket(context, zmq::socket_type::pub, endpoint, std::nullopt, IoLane::FeedbackOut);
    if (!socket) {
        return unexpected(fmt::format("Failed to bind PUB feedback socket to {}: {}", endpoint, socket.error()));
    }
    QORV_INFO(log_target, "ZMQ PUB (feedback) bound to {}", endpoint);
    outlet->offer(std::move(*socket));
    return {};
}

}  // namespace

Result<void> run_monitor_publisher(zmq::context_t& context, const std::string& endpoint,
                                   Receiver<MonitorUpdate> monitor_receiver) {
    auto socket = bind_socket(context, zmq::socket_type::pub, endpoint);
    if (!socket) {
        return unexpected(fmt::format("Failed to bind PUB monitor socket to {}: {}", endpoint, socket.error()));
    }
    QORV_INFO(log_target, "ZMQ PUB (monitor) bound to {}", endpoint);

    auto [frame_sender, frame_receiver] = bounded_channel<zmq::message_t>(monitor_bytes_channel_capacity);
    if (auto started = spawn_detached(monitor_encode_loop, std::move(monitor_receiver), std::move(frame_sender));
        !started) {
        return started;
    }
    while (std::optional<zmq::message_t> frame = frame_receiver.recv()) {
        // A failed publish is neither logged nor retried.
        if (send_frame(*socket, *frame) == ETERM) {
            return {};
        }
    }
    return {};
}

// ---- control responder ----------------------------------------------------------

CommandResponse answer_control_request(std::span<const std::uint8_t> body,
                                       const std::function<CommandResponse(ControlCommand)>& apply) {
    auto command = decode_control_command(body);
    if (!command) {
        return response::Error{"Parse error: " + command.error()};
    }
    return apply(std::move(*command));
}

namespace {

CommandResponse answer_request(std::span<const std::uint8_t> body, CommandSender& command_sender,
                               Receiver<CommandResponse>& response_receiver) {
    return answer_control_request(body, [&](ControlCommand command) -> CommandResponse {
        // Unbounded: never waits. With the engine gone the command is dropped,
        // and the closed response channel below answers for it.
        (void)command_sender.send(std::move(command));
        // The engine answers every command exactly once, and this task is the
        // only one that forwards commands, so the next response is this one's.
        std::optional<CommandResponse> response = response_receiver.recv();
        if (!response) {
            return response::Error{"Channel closed"};
        }
        return std::move(*response);
    });
}

TaskResult rep_control_task(zmq::context_t& context, const std::string& endpoint,
                            CommandSender command_sender, Receiver<CommandResponse> response_receiver) {
    auto socket = bind_socket(context, zmq::socket_type::rep, endpoint, control_limits);
    if (!socket) {
        return unexpected(fmt::format("Failed to bind REP control socket to {}: {}", endpoint, socket.error()));
    }
    QORV_INFO(log_target, "ZMQ REP (control) bound to {}", endpoint);

    InboundMessage request(max_control_request_bytes);
    RateGate oversize_warnings(std::chrono::seconds(1));
    for (;;) {
        const int err = request.receive(*socket);
        if (err == ETERM) {
            return {};
        }
        if (err != 0) {
            QORV_WARN(log_target, "REP control recv error: {}", zmq_error_text(err));
            std::this_thread::sleep_for(control_recv_error_pause);
            continue;
        }
        CommandResponse reply;
        if (request.size() > max_control_request_bytes) {
            if (const std::optional<std::uint64_t> held_back = oversize_warnings.pass()) {
                QORV_WARN(log_target, "REP control request of {} bytes is over the limit of {} bytes{}",
                          request.size(), max_control_request_bytes, held_back_note(*held_back));
            }
            reply = response::Error{fmt::format("Parse error: request of {} bytes is over the limit of {} bytes",
                                                request.size(), max_control_request_bytes)};
        } else {
            reply = answer_request(request.body(), command_sender, response_receiver);
        }
        auto encoded = encode_command_response(reply);
        zmq::message_t frame;
        if (encoded) {
            frame.rebuild(encoded->data(), encoded->size());
        }
        // A failed reply (the requester gone) is neither logged nor retried.
        if (send_frame(*socket, frame) == ETERM) {
            return {};
        }
    }
}

// ---- supervision ------------------------------------------------------------------

constexpr std::array<std::string_view, 4> task_names = {"PULL order", "PUB feedback", "PUB monitor", "REP control"};

// The failure is told at once on standard error, whatever the log filter;
// the supervisor logs it again once every task has ended.
std::string report_task_failure(std::string_view task, std::string_view message) {
    std::string text = fmt::format("{} task failed: {}", task, message);
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return text;
}

template <class Body>
std::optional<std::string> run_task(std::string_view name, Body& body) {
    try {
        TaskResult result = body();
        if (result) {
            return std::nullopt;
        }
        return report_task_failure(name, result.error());
    } catch (const std::exception& e) {
        return report_task_failure(name, e.what());
    }
}

}  // namespace

// ---- endpoints ----------------------------------------------------------------------

Result<void> check_bind_endpoint(std::string_view endpoint) {
    constexpr std::string_view tcp = "tcp://";
    if (!endpoint.starts_with(tcp)) {
        return {};
    }
    const std::string_view address = endpoint.substr(tcp.size());
    // An IPv6 host is bracketed and holds colons of its own.
    const std::size_t host_end = address.starts_with('[') ? address.find(']') : 0;
    const std::size_t colon = address.rfind(':');
    if (host_end == std::string_view::npos || colon == std::string_view::npos || colon < host_end) {
        return unexpected(std::string("the endpoint has no port"));
    }
    const std::string_view port = address.substr(colon + 1);
    if (port == "*") {
        return unexpected(std::string("the port must be a fixed number in 1-65535, not *"));
    }
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        return unexpected(fmt::format("the port '{}' is not a number", port));
    }
    // Leading zeros aside, a number longer than five digits is out of range.
    const std::string_view significant = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    unsigned long value = 0;
    if (significant.size() <= 5) {
        for (const char c : significant) value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (significant.size() > 5 || value < 1 || value > 65535) {
        return unexpected(fmt::format("the port {} is outside 1-65535", port));
    }
    return {};
}

// ---- the engine's side ------------------------------------------------------------

std::pair<ZmqGateway, GatewayChannelEnds> ZmqGateway::create_channels() {
    ZmqGateway gateway;
    GatewayChannelEnds ends;
    std::tie(ends.order_sender, gateway.order_receiver_) = spsc_channel<OrderInput>(order_channel_capacity);
    gateway.feedback_outlet_ = std::make_shared<FeedbackOutlet>();
    ends.feedback_outlet = gateway.feedback_outlet_;
    std::tie(gateway.monitor_sender_, ends.monitor_receiver) = bounded_channel<MonitorUpdate>(monitor_channel_capacity);
    std::tie(ends.command_sender, gateway.commands_) = command_channel(gateway.order_receiver_.waker());
    std::tie(gateway.response_sender_, ends.response_receiver) = unbounded_channel<CommandResponse>();
    return {std::move(gateway), std::move(ends)};
}

ZmqGateway ZmqGateway::start(NetworkConfig network) {
    auto [gateway, ends] = create_channels();
    auto gateway_thread = [ends = std::move(ends), network = std::move(network)]() mutable {
        std::optional<zmq::context_t> context;
        try {
            context.emplace(gateway_io_threads);
        } catch (const zmq::error_t& e) {
            // The ends are released as the thread returns, so the engine
            // finds every channel closed.
            std::fprintf(stderr, "creating the ZeroMQ context for ZmqGateway failed: %s\n", e.what());
            return;
        }
        run_gateway_runtime(*context, std::move(ends), std::move(network));
    };
    try {
        std::thread(std::move(gateway_thread)).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        std::exit(1);
    }
    return std::move(gateway);
}

OrderInput* ZmqGateway::take_order_slow() {
    // The last batch is used up: the items handed out from it were valid
    // only until this call.
    release_batch();
    const std::span<OrderInput> batch = order_receiver_.peek(order_batch);
    if (batch.empty()) {
        return nullptr;  // empty (or closed)
    }
    batch_held_ = batch.size();
    batch_next_ = batch.data();
    batch_end_ = batch.data() + batch.size();
    return batch_next_++;
}

void ZmqGateway::release_batch() {
    order_receiver_.consume(batch_held_);
    batch_held_ = 0;
    batch_next_ = batch_end_ = nullptr;
}

std::span<const OrderInput> ZmqGateway::upcoming_orders() { return std::span<const OrderInput>(batch_next_, batch_end_); }

std::optional<OrderInput> ZmqGateway::try_recv_order() {
    if (OrderInput* item = take_order()) {
        return *item;
    }
    return std::nullopt;
}

std::optional<OrderInput> ZmqGateway::recv_order() {
    if (batch_next_ != batch_end_) {
        return *batch_next_++;
    }
    release_batch();
    return order_receiver_.recv();
}

std::optional<OrderInput> ZmqGateway::recv_order_timeout(std::chrono::nanoseconds timeout) {
    if (batch_next_ != batch_end_) {
        return *batch_next_++;
    }
    release_batch();
    return order_receiver_.recv_timeout(timeout).item;
}

std::size_t ZmqGateway::order_queue_len() {
    // The current batch is still in the ring; only its items not yet handed
    // out are waiting.
    const auto handed_out = batch_held_ - static_cast<std::size_t>(batch_end_ - batch_next_);
    return order_receiver_.len() - handed_out;
}

bool ZmqGateway::input_waiting() {
    return batch_next_ != batch_end_ || order_receiver_.has_waiting(batch_held_) || commands_.waiting();
}

bool ZmqGateway::await_input(std::chrono::nanoseconds limit) {
    // Both counts sit on lines their writers touch once per batch or
    // command, so reading them in a loop costs the other side nothing
    // until it writes.
    return spin_until([this] { return input_waiting(); }, limit, watch_slice);
}

bool ZmqGateway::wait_for_input(std::chrono::nanoseconds timeout) {
    if (batch_next_ != batch_end_) {
        return true;
    }
    // Nothing handed out from the last batch is in use any more, and its
    // items must not count as waiting.
    release_batch();
    return order_receiver_.wait_for(timeout, [this] { return commands_.waiting(); });
}

std::optional<ControlCommand> ZmqGateway::try_recv_command() { return commands_.try_recv(); }

ZmqGateway::~ZmqGateway() {
    feedback_socket_.reset();
    if (feedback_outlet_) {
        feedback_outlet_->close();
    }
}

bool ZmqGateway::send_feedback(std::span<const std::uint8_t> message) { return publish_feedback(message); }

bool ZmqGateway::publish_feedback(std::span<const std::uint8_t> frame) {
    if (!feedback_socket_) {
        if (!feedback_outlet_ || !feedback_outlet_->offered()) {
            return false;
        }
        feedback_socket_ = feedback_outlet_->take();
        if (!feedback_socket_) {
            return false;
        }
    }
    for (;;) {
        // PUB never waits: a subscriber with a full queue misses the frame.
        if (zmq_send(feedback_socket_->handle(), frame.data(), frame.size(), ZMQ_DONTWAIT) >= 0) {
            return true;
        }
        const int err = zmq_errno();
        if (err == EINTR) {
            continue;
        }
        if (err == ETERM) {
            // The context is ending: the socket goes, and feedback with it.
            feedback_socket_.reset();
            feedback_outlet_.reset();
            return false;
        }
        QORV_WARN(log_target, "PUB feedback send error: {}", zmq_error_text(err));
        return false;
    }
}

bool ZmqGateway::send_monitor_update(MonitorUpdate&& update) {
    return monitor_sender_.try_send(std::move(update)).status == TrySendStatus::Sent;
}

bool ZmqGateway::send_response(CommandResponse&& response) {
    return response_sender_.try_send(std::move(response)).status == TrySendStatus::Sent;
}

void ZmqGateway::emit_feedback_document(const nlohmann::json& document) {
    static constexpr std::string_view prefix = "sub_feedback ";
    std::string text;
    try {
        text = document.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // a text that is not valid UTF-8 cannot be written as JSON
    }
    document_frame_.assign(prefix.begin(), prefix.end());
    document_frame_.insert(document_frame_.end(), text.begin(), text.end());
    (void)publish_feedback(document_frame_);
}

void FeedbackOutlet::offer(zmq::socket_t socket) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;  // nobody will take it: the socket closes here, on its own thread
    }
    socket_ = std::move(socket);
    offered_.store(true, std::memory_order_release);
}

std::optional<zmq::socket_t> FeedbackOutlet::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(socket_, std::nullopt);
}

void FeedbackOutlet::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    socket_.reset();
}

// ---- the gateway thread -------------------------------------------------------------

void run_gateway_runtime(zmq::context_t& context, GatewayChannelEnds ends, NetworkConfig endpoints) {
    auto intake = [&context, endpoint = std::move(endpoints.order_endpoint),
                   sender = std::move(ends.order_sender)]() mutable {
        return run_order_intake(context, endpoint, std::move(sender));
    };
    auto feedback = [&context, endpoint = std::move(endpoints.feedback_endpoint),
                     outlet = std::move(ends.feedback_outlet)]() mutable {
        return run_feedback_publisher(context, endpoint, std::move(outlet));
    };
    auto monitor = [&context, endpoint = std::move(endpoints.monitor_endpoint),
                    updates = std::move(ends.monitor_receiver)]() mutable {
        return run_monitor_publisher(context, endpoint, std::move(updates));
    };
    auto control = [&context, endpoint = std::move(endpoints.control_endpoint),
                    commands = std::move(ends.command_sender),
                    responses = std::move(ends.response_receiver)]() mutable {
        return rep_control_task(context, endpoint, std::move(commands), std::move(responses));
    };

    std::array<std::optional<std::string>, 4> errors;
    std::array<std::thread, 4> threads;
    auto launch = [&](std::size_t i, auto body) {
        try {
            threads[i] = std::thread([&errors, i, body = std::move(body)]() mutable {
                errors[i] = run_task(task_names[i], body);
            });
        } catch (const std::system_error& e) {
            errors[i] = report_task_failure(task_names[i], fmt::format("failed to spawn thread: {}", e.what()));
        }
    };
    launch(0, std::move(intake));
    launch(1, std::move(feedback));
    launch(2, std::move(monitor));
    launch(3, std::move(control));

    // Waits for all four, whatever order they end in; a task that fails
    // ends alone and the others go on.
    for (std::thread& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    if (errors[0]) QORV_ERROR(log_target, "PULL order task error: {}", *errors[0]);
    if (errors[1]) QORV_ERROR(log_target, "PUB feedback task error: {}", *errors[1]);
    if (errors[2]) QORV_ERROR(log_target, "PUB monitor task error: {}", *errors[2]);
    if (errors[3]) QORV_ERROR(log_target, "REP control task error: {}", *errors[3]);
}

}  // namespace qorv::engine
