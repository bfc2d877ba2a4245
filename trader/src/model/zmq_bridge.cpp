/*
 * Carries orders, feedback and control commands over ZeroMQ sockets that share one context.
 * connect builds the sockets as locals and hands them to the members only when all of them are
 * ready; the send and receive methods refuse to work before that. Both feedback readers go through
 * take_feedback and both command senders through exchange, which replaces the REQ socket when a
 * reply fails to come. A further socket watches the SUB connection until its first handshake, and
 * disconnect closes the sockets before it ends the context.
 */
#include "model/zmq_bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <zmq.h>

#include "common/log.hpp"
#include "common/msgpack_writer.hpp"

namespace qorv::trader {

namespace {

// Each bridge has a context of its own, so one name serves every bridge.
constexpr const char* kSubEventsEndpoint = "inproc://feedback-handshakes";

// zmq_errno holds the calling thread's last error, so this must run before another ZeroMQ call can
// replace it.
std::string zmq_error_text() { return zmq_strerror(zmq_errno()); }

std::string endpoint(const std::string& host, std::uint16_t port) {
    return "tcp://" + host + ":" + std::to_string(port);
}

Result<void, std::string> set_int(void* socket, int option, int value, const char* what) {
    if (zmq_setsockopt(socket, option, &value, sizeof value) != 0) return unexpected(what + zmq_error_text());
    return {};
}

void close_now(void*& socket) {
    if (socket == nullptr) return;
    // Linger 0 drops frames still unsent; otherwise zmq_ctx_term could block on them when no peer
    // takes them.
    const int linger = 0;
    (void)zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(socket);
    socket = nullptr;
}

Result<void, std::string> send_frame(void* socket, const std::vector<std::uint8_t>& bytes, const char* what) {
    zmq_msg_t msg;
    if (bytes.empty()) {
        zmq_msg_init(&msg);
    } else {
        zmq_msg_init_size(&msg, bytes.size());
        std::memcpy(zmq_msg_data(&msg), bytes.data(), bytes.size());
    }
    // A successful send hands the message to ZeroMQ, so only the failure path closes it. Blocks
    // for at most the socket's send time-out.
    if (zmq_msg_send(&msg, socket, 0) < 0) {
        std::string error = what + zmq_error_text();
        zmq_msg_close(&msg);
        return unexpected(std::move(error));
    }
    return {};
}

}  // namespace

void encode_submit_order(const AgentOrder& order, std::vector<std::uint8_t>& out) {
    MsgpackWriter w(out);
    // Has to equal the number of key and value pairs below: with a field added and the 9 left as
    // it is, a reader would end the map one pair early.
    w.write_map_header(9);
    w.write_str("market_limit");
    w.write_str(to_text(order.market_limit));
    w.write_str("order_id");
    w.write_uint(order.order_id);
    w.write_str("order_type_code");
    w.write_uint(static_cast<std::uint8_t>(order.order_type_code));
    w.write_str("price");
    if (std::isfinite(order.price)) {
        w.write_f64(order.price);
    } else {
        w.write_nil();
    }
    w.write_str("quantity");
    w.write_uint(order.quantity);
    w.write_str("side");
    w.write_str(to_text(order.side));
    w.write_str("stock_id");
    w.write_uint(order.stock_id);
    w.write_str("timestamp");
    w.write_uint(order.timestamp);
    w.write_str("trader_id");
    w.write_uint(static_cast<std::uint32_t>(order.trader_id));
}

// The endpoints read host_, not the moved-from parameter, which relies on host_ being declared
// before them, as members are initialised in declaration order.
ZmqBridge::ZmqBridge(std::string host, std::uint16_t order_port, std::uint16_t feedback_port,
                     std::uint16_t control_port)
    : host_(std::move(host)),
      order_port_(order_port),
      feedback_port_(feedback_port),
      control_port_(control_port),
      order_endpoint_(endpoint(host_, order_port_)),
      feedback_endpoint_(endpoint(host_, feedback_port_)),
      control_endpoint_(endpoint(host_, control_port_)) {}

ZmqBridge::~ZmqBridge() { disconnect(); }

// Gives the caller a connected socket to own, and closes it itself on failure. exchange relies on
// it for replacements with the same time-outs.
Result<void*, std::string> ZmqBridge::open_req() {
    void* req = zmq_socket(context_, ZMQ_REQ);
    if (req == nullptr) return unexpected("REQ socket creation failed: " + zmq_error_text());
    auto fail = [&](std::string error) -> Result<void*, std::string> {
        zmq_close(req);
        return unexpected(std::move(error));
    };
    if (auto r = set_int(req, ZMQ_RCVTIMEO, kControlReplyTimeoutMs, "REQ RCVTIMEO failed: "); !r) return fail(r.error());
    if (auto r = set_int(req, ZMQ_SNDTIMEO, kControlSendTimeoutMs, "REQ SNDTIMEO failed: "); !r) return fail(r.error());
    if (zmq_connect(req, control_endpoint_.c_str()) != 0) return fail("REQ connect failed: " + zmq_error_text());
    return req;
}

Result<void, std::string> ZmqBridge::connect() {
    disconnect_quietly_ = true;
    disconnect();
    disconnect_quietly_ = false;
    context_ = zmq_ctx_new();
    void* push = nullptr;
    void* sub = nullptr;
    void* sub_events = nullptr;
    // The sockets made so far close with the default linger; the context goes
    // with them and the bridge stays unconnected.
    auto fail = [&](std::string error) -> Result<void, std::string> {
        if (push != nullptr) zmq_close(push);
        if (sub_events != nullptr) zmq_close(sub_events);
        if (sub != nullptr) zmq_close(sub);
        zmq_ctx_term(context_);
        context_ = nullptr;
        return unexpected(std::move(error));
    };

    push = zmq_socket(context_, ZMQ_PUSH);
    if (push == nullptr) return fail("PUSH socket creation failed: " + zmq_error_text());
    if (auto r = set_int(push, ZMQ_SNDTIMEO, kOrderSendTimeoutMs, "PUSH SNDTIMEO failed: "); !r) return fail(r.error());
    // ZeroMQ connects in the background, so success here does not show that an engine is
    // listening; wait_feedback_live tells that for the SUB socket.
    if (zmq_connect(push, order_endpoint_.c_str()) != 0) return fail("PUSH connect failed: " + zmq_error_text());
    QORV_DEBUG(kBridgeTarget, "PUSH socket connected endpoint={}", order_endpoint_);

    sub = zmq_socket(context_, ZMQ_SUB);
    if (sub == nullptr) return fail("SUB socket creation failed: " + zmq_error_text());
    if (auto r = set_int(sub, ZMQ_RCVTIMEO, kFeedbackRecvTimeoutMs, "SUB RCVTIMEO failed: "); !r) return fail(r.error());
    if (zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0) != 0) return fail("SUB subscribe failed: " + zmq_error_text());
    // Watched before it connects, so that no handshake goes unseen.
    if (zmq_socket_monitor(sub, kSubEventsEndpoint, ZMQ_EVENT_HANDSHAKE_SUCCEEDED) != 0) {
        return fail("SUB monitor failed: " + zmq_error_text());
    }
    // The monitor call above binds the inproc endpoint, and this PAIR socket is its reading end.
    sub_events = zmq_socket(context_, ZMQ_PAIR);
    if (sub_events == nullptr || zmq_connect(sub_events, kSubEventsEndpoint) != 0) {
        return fail("SUB monitor failed: " + zmq_error_text());
    }
    if (zmq_connect(sub, feedback_endpoint_.c_str()) != 0) return fail("SUB connect failed: " + zmq_error_text());
    QORV_DEBUG(kBridgeTarget, "SUB socket connected endpoint={}", feedback_endpoint_);

    auto req = open_req();
    if (!req) return fail(req.error());
    QORV_DEBUG(kBridgeTarget, "REQ socket connected endpoint={}", control_endpoint_);

    // No step can fail from here on, so a half-built set of sockets never reaches the members.
    push_ = push;
    sub_ = sub;
    sub_events_ = sub_events;
    // A new SUB socket has yet to shake hands; a true left from an earlier connection would end
    // wait_feedback_live at once.
    feedback_live_ = false;
    req_ = *req;
    connected_ = true;
    QORV_INFO(kBridgeTarget, "ZMQ Bridge connected (PUSH+SUB+REQ) order={} feedback={} control={}", order_endpoint_,
              feedback_endpoint_, control_endpoint_);
    return {};
}

Result<void, std::string> ZmqBridge::send_order(const AgentOrder& order) {
    if (!connected_) return unexpected(std::string("ZMQ Bridge not connected"));
    // encode_submit_order appends, so the last order's bytes have to go first; clear keeps the
    // capacity for reuse.
    order_bytes_.clear();
    encode_submit_order(order, order_bytes_);
    return send_frame(push_, order_bytes_, "PUSH send failed: ");
}

Result<void, std::string> ZmqBridge::send_order_bytes(const std::vector<std::uint8_t>& bytes) {
    if (!connected_) return unexpected(std::string("ZMQ Bridge not connected"));
    return send_frame(push_, bytes, "PUSH send failed: ");
}

bool ZmqBridge::recv_feedback(FeedbackFrame& out) { return take_feedback(out, 0); }

bool ZmqBridge::try_recv_feedback(FeedbackFrame& out) { return take_feedback(out, ZMQ_DONTWAIT); }

bool ZmqBridge::take_feedback(FeedbackFrame& out, int flags) {
    if (!connected_ || sub_ == nullptr) return false;
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, sub_, flags) < 0) {
        // Saved before the close, which could change it. EAGAIN merely means that no frame came
        // within the wait.
        const int error = zmq_errno();
        zmq_msg_close(&msg);
        if (error != EAGAIN) QORV_WARN(kBridgeTarget, "SUB recv error: {}", zmq_strerror(error));
        return false;
    }
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(zmq_msg_data(&msg)),
                                              zmq_msg_size(&msg));
    // Decodes from the message's own memory, so the message is closed only afterwards.
    const bool read = read_feedback_frame(bytes, out);
    zmq_msg_close(&msg);
    return read;
}

bool ZmqBridge::wait_feedback_live(std::chrono::milliseconds limit) {
    // Stays true even if the link drops later, because the monitor is stopped after the first
    // handshake.
    if (feedback_live_) return true;
    if (!connected_ || sub_events_ == nullptr) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        zmq_pollitem_t item{sub_events_, 0, ZMQ_POLLIN, 0};
        // A negative time-out would make zmq_poll wait forever, so a deadline already passed
        // becomes 0. With a limit of 50 ms and an interruption after 20 ms, the next poll waits
        // for about 30 ms.
        const int ready = zmq_poll(&item, 1, std::max<long>(0, static_cast<long>(left.count())));
        if (ready < 0 && zmq_errno() != EINTR) return false;
        if (ready > 0) {
            // An event is two frames: its number and value, then the
            // endpoint. Only the handshake is watched for.
            zmq_msg_t frame;
            zmq_msg_init(&frame);
            bool handshake = false;
            if (zmq_msg_recv(&frame, sub_events_, 0) >= 0 && zmq_msg_size(&frame) >= sizeof(std::uint16_t)) {
                std::uint16_t event = 0;
                std::memcpy(&event, zmq_msg_data(&frame), sizeof event);
                handshake = event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
            }
            // Reads off the rest of the event; a leftover endpoint frame would be taken for the
            // next event's number.
            while (zmq_msg_more(&frame) != 0 && zmq_msg_recv(&frame, sub_events_, 0) >= 0) {
            }
            zmq_msg_close(&frame);
            if (handshake) {
                feedback_live_ = true;
                stop_sub_events();
                return true;
            }
        }
        // Tested after the poll, so a limit of 0 still gets one look.
        if (Clock::now() >= deadline) return false;
    }
}

// Needs sub_ still open to turn its monitor off, so disconnect calls this before closing the SUB
// socket. Once sub_events_ is null, further calls do nothing.
void ZmqBridge::stop_sub_events() {
    if (sub_events_ == nullptr) return;
    (void)zmq_socket_monitor(sub_, nullptr, 0);
    close_now(sub_events_);
}

// Frames are counted without being decoded, so unreadable ones count too. The receive time-out is
// set to 0 meanwhile and put back to kFeedbackRecvTimeoutMs at the end, so that recv_feedback
// waits as before.
std::uint32_t ZmqBridge::drain_feedback() {
    if (!connected_ || sub_ == nullptr) return 0;
    (void)set_int(sub_, ZMQ_RCVTIMEO, 0, "");
    std::uint32_t count = 0;
    for (;;) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        const int got = zmq_msg_recv(&msg, sub_, ZMQ_DONTWAIT);
        zmq_msg_close(&msg);
        if (got < 0) break;
        ++count;
    }
    (void)set_int(sub_, ZMQ_RCVTIMEO, kFeedbackRecvTimeoutMs, "");
    return count;
}

Result<std::string, std::string> ZmqBridge::exchange(const std::vector<std::uint8_t>& request) {
    // A failed send leaves the REQ socket ready to send again, so it is kept; only a failed
    // receive calls for a new one.
    if (auto sent = send_frame(req_, request, "REQ send failed: "); !sent) return unexpected(sent.error());
    zmq_msg_t reply;
    zmq_msg_init(&reply);
    if (zmq_msg_recv(&reply, req_, 0) < 0) {
        std::string error = "REQ recv failed: " + zmq_error_text();
        zmq_msg_close(&reply);
        // A REQ socket whose reply never came refuses every later send; a
        // fresh one lets the remaining commands, the final Stop above all,
        // still go out.
        close_now(req_);
        // If this fails too, req_ stays null but connected_ stays true, so orders and feedback
        // carry on while commands return errors.
        if (auto fresh = open_req(); fresh) {
            req_ = *fresh;
        } else {
            QORV_WARN(kBridgeTarget, "{}", fresh.error());
        }
        return unexpected(std::move(error));
    }
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(zmq_msg_data(&reply)),
                                              zmq_msg_size(&reply));
    auto text = control_reply_text(bytes);
    zmq_msg_close(&reply);
    return text;
}

Result<std::string, std::string> ZmqBridge::send_command(std::string_view name) {
    if (!connected_) return unexpected(std::string("ZMQ Bridge not connected"));
    return exchange(command_request(name));
}

Result<std::string, std::string> ZmqBridge::send_param_command(const nlohmann::json& command) {
    if (!connected_) return unexpected(std::string("ZMQ Bridge not connected"));
    auto request = param_command_request(command);
    // Refused before the socket is touched, so the REQ socket's turns of send and reply stay in
    // step.
    if (!request) return unexpected(std::move(request.error()));
    return exchange(*request);
}

void ZmqBridge::disconnect() {
    stop_sub_events();
    close_now(push_);
    close_now(sub_);
    close_now(req_);
    // zmq_ctx_term waits until the context's sockets are closed, hence the order. A call without a
    // context, such as the destructor's after an explicit disconnect, skips this.
    if (context_ != nullptr) {
        // A signal can interrupt the wait; giving up then would leak the context.
        while (zmq_ctx_term(context_) != 0 && zmq_errno() == EINTR) {
        }
        context_ = nullptr;
    }
    connected_ = false;
    if (!disconnect_quietly_) QORV_INFO(kBridgeTarget, "ZMQ Bridge disconnected");
}

}  // namespace qorv::trader
