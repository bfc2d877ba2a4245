#pragma once
// The engine's ZeroMQ transport. `ZmqGateway::start` creates the channels
// between the engine and its sockets, starts the gateway thread with their
// gateway-side ends and returns at once with the engine-side ends, which make
// the gateway the engine's EngineIo.
//
// Orders, the one stream that carries every message at full rate, travel on
// a single-producer single-consumer ring: the intake decodes what its socket
// already holds and publishes the lot with one store, and the engine reads
// each batch in place and, when idle, watches the ring's published count
// (which the intake writes once per batch) without a lock or a system call
// for a while, then sleeps on the ring, where the intake's publish and the
// control responder's command wake it.
// A lock shared per order would make the two wait for each other exactly
// when the engine has least to do: idle, it takes orders as they come, one
// or two per lock, and the intake keeps finding the lock held and is put to
// sleep on it.
//
// The gateway thread supervises one thread per socket task: order intake
// (PULL), feedback publisher and monitor publisher (PUB), control responder
// (REP). Tasks share nothing but channels, so a task that blocks (the intake
// waiting for room in a full order channel) never stalls another (the control
// responder). One exception to the channels: feedback is on every order's
// road under per-order feedback, so the feedback task only binds its PUB
// socket and hands it to the engine thread, which publishes each message as
// it encodes it. A hand-over between threads per message would cost a lock
// and often a wake-up of the other thread, more than the message itself.
// Monitoring updates, a few per second, go through a bridge thread that
// encodes them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "command_channel.hpp"
#include "common/channel.hpp"
#include "common/spsc_channel.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "engine/engine_io.hpp"
#include "messages/monitor_update_message.hpp"

namespace qorv::engine {

using ByteBuffer = std::vector<std::uint8_t>;

inline constexpr std::size_t order_channel_capacity = 10000;
inline constexpr std::size_t monitor_channel_capacity = 100;
// ZeroMQ's own I/O threads. Under per-order feedback one thread would carry
// every order in and every feedback frame out and be the slowest stage of
// the exchange; with two, orders in and feedback out move in parallel.
inline constexpr int gateway_io_threads = 2;
// Between the monitoring bridge and its publisher.
inline constexpr std::size_t monitor_bytes_channel_capacity = 100;

// A message's frames are joined only up to these sizes. An order is under
// 200 bytes and the largest command (a schedule or subscription document) a
// few kilobytes; anything near these sizes is abuse, and memory held for
// queued messages scales with them. The PULL socket refuses (and
// disconnects) a peer whose order frame is bigger. A bigger control request
// is answered with a parse error and a warning (at most one a second).
inline constexpr std::size_t max_order_message_bytes = 64u * 1024u;
inline constexpr std::size_t max_control_request_bytes = 1024u * 1024u;
// The socket library must hold a whole frame before anyone can look at it,
// so the REP socket refuses a control frame over this size, dropping the
// peer's connection without a reply: that is what bounds the memory one
// request can take, while a request up to it still gets its answer.
inline constexpr std::size_t control_request_cutoff_bytes = 8u * 1024u * 1024u;
// Messages the PULL socket queues per connected peer while the intake waits
// for room in the order channel (an engine not yet started or paused). With
// the size cap above this bounds a flooding peer to a few megabytes.
inline constexpr int order_receive_queue_messages = 256;
// The REP socket answers one request at a time; a peer that pipelines more
// is abusing it, and each request it queues may be as big as the cut-off.
inline constexpr int control_receive_queue_messages = 2;

// A tcp endpoint to bind must name a fixed port in 1-65535: the library
// would bind a wrapped number (70000 becomes 4464) or a random port (`*`,
// 0), and the engine's peers could never find it. Other transports are left
// to the library. The error is the reason alone; the caller names the
// socket.
Result<void> check_bind_endpoint(std::string_view endpoint);

// The intake's end of the order channel: the ring's one producer.
using OrderSender = SpscSender<OrderInput>;

// Orders the intake decodes before it publishes them, when its socket holds
// that many: enough to make the publish rare under a flood, few enough that
// the first of them is not kept from an idle engine for long.
inline constexpr std::size_t intake_batch = 32;
// How long an engine that watches for input looks without a break before it
// gives up its time slice: short, so that a thread the scheduler has put on
// the engine's core still gets it within microseconds on a busy machine.
inline constexpr std::chrono::microseconds watch_slice{20};

// Where the feedback task leaves its bound PUB socket for the engine thread.
// The mutex makes the hand-over the full memory barrier that moving a ZeroMQ
// socket between threads needs.
class FeedbackOutlet {
public:
    // Gateway side. Once the engine side has gone the socket is closed here
    // instead.
    void offer(zmq::socket_t socket);
    // Engine side: a cheap check on every message until the socket is taken.
    bool offered() const noexcept { return offered_.load(std::memory_order_acquire); }
    // Engine side: the socket once offered, and only once.
    std::optional<zmq::socket_t> take();
    // Engine side gone: a socket still waiting here is closed.
    void close();

private:
    std::mutex mutex_;
    std::optional<zmq::socket_t> socket_;
    bool closed_ = false;
    std::atomic<bool> offered_{false};
};

// The gateway side of the channels and of the feedback outlet.
struct GatewayChannelEnds {
    OrderSender order_sender;
    std::shared_ptr<FeedbackOutlet> feedback_outlet;
    Receiver<MonitorUpdate> monitor_receiver;
    CommandSender command_sender;
    Receiver<CommandResponse> response_receiver;
};

class ZmqGateway final : public EngineIo {
public:
    // Creates the channels and the gateway thread and returns without waiting
    // for any socket: what the engine sends meanwhile waits in its channel,
    // except feedback, which is dropped until its socket is bound (a PUB
    // socket without subscribers would drop it anyway). Endpoints are not
    // checked here; one that cannot be bound ends only its own task. The
    // thread is never joined; the process ends with it running.
    static ZmqGateway start(NetworkConfig network);

    // The channels and the outlet with nothing yet on their gateway side;
    // `start` moves the second half into the gateway thread.
    static std::pair<ZmqGateway, GatewayChannelEnds> create_channels();

    ZmqGateway(ZmqGateway&&) noexcept = default;
    ZmqGateway& operator=(ZmqGateway&&) noexcept = default;
    // Closes the feedback socket on the engine thread, which owns it.
    ~ZmqGateway() override;

    std::optional<OrderInput> try_recv_order() override;
    std::optional<OrderInput> recv_order() override;
    std::optional<OrderInput> recv_order_timeout(std::chrono::nanoseconds timeout) override;
    std::optional<ControlCommand> try_recv_command() override;
    // Published at once, without waiting: false before the feedback socket
    // is bound or after it failed. A subscriber whose queue is full (1000
    // messages) misses the message, as PUB sockets do.
    bool send_feedback(std::span<const std::uint8_t> message) override;
    bool send_monitor_update(MonitorUpdate&& update) override;
    bool send_response(CommandResponse&& response) override;
    // "sub_feedback " followed by the document's compact JSON text, as one
    // frame, published like typed feedback; nothing is sent when the
    // document cannot be written as JSON.
    void emit_feedback_document(const nlohmann::json& document) override;
    std::size_t order_queue_len() override;
    // The rest of the batch taken from the order channel.
    std::span<const OrderInput> upcoming_orders() override;
    // Spins on the order ring's published count and the command count, with
    // a pause between looks and the time slice given up every watch_slice.
    bool await_input(std::chrono::nanoseconds limit) override;
    // Sleeps on the order ring, which the command sender wakes as well.
    bool wait_for_input(std::chrono::nanoseconds timeout) override;

private:
    ZmqGateway() = default;

    // The oldest waiting orders are served in place from the ring, a batch
    // at a time, through the base's batch pointers; their slots are freed
    // for the intake when the next batch is taken, so an item stays valid
    // until the next receive call.
    OrderInput* take_order_slow() override;
    // Frees the slots of the batch served last.
    void release_batch();
    static constexpr std::size_t order_batch = 64;

    SpscReceiver<OrderInput> order_receiver_;
    std::size_t batch_held_ = 0;  // items of the current batch still in the ring
    bool publish_feedback(std::span<const std::uint8_t> frame);

    // Whether an order beyond the current batch, or a command, waits.
    bool input_waiting();

    CommandReceiver commands_;
    std::shared_ptr<FeedbackOutlet> feedback_outlet_;
    std::optional<zmq::socket_t> feedback_socket_;
    ByteBuffer document_frame_;  // reused for every document
    Sender<MonitorUpdate> monitor_sender_;
    Sender<CommandResponse> response_sender_;
};

// The monitor publisher on its own, for a process that runs the engine
// without the gateway (qorv-sim): binds `endpoint` and publishes every update
// that `updates` brings, each encoded on a bridge thread of its own, until
// the sending side is gone. Fails at once, without publishing, when the
// socket cannot be bound.
Result<void> run_monitor_publisher(zmq::context_t& context, const std::string& endpoint,
                                   Receiver<MonitorUpdate> updates);

// The control socket's answer to one request body: what `apply` answers to
// the decoded command, or the parse error of a body that does not decode.
// qorv-sim answers its own trader's requests with it, applying each command
// on the engine's thread.
CommandResponse answer_control_request(std::span<const std::uint8_t> body,
                                       const std::function<CommandResponse(ControlCommand)>& apply);

// Body of the gateway thread: starts the four socket tasks on `context`,
// waits until all four have ended and logs each that ended with an error, in
// task order. A task's error is also written to standard error at once.
// Returns only when every task has ended: after the context is shut down and
// the engine side of the channels is gone, or when every socket failed to
// bind.
void run_gateway_runtime(zmq::context_t& context, GatewayChannelEnds ends, NetworkConfig endpoints);

}  // namespace qorv::engine
