#pragma once
// The engine's legacy transport: a client process writes length-prefixed
// MessagePack requests to the engine's standard input and reads
// length-prefixed replies from its standard output, while the engine runs on a
// thread of its own.
//
// Frame, both directions: 4 bytes of body length (unsigned, little-endian),
// then exactly that many bytes of one MessagePack value. Requests are maps (or,
// for orders and batch ends, arrays) tagged by "type"; replies are two-entry
// maps tagged by "type". Orders get no reply, a batch end gets the engine's
// next feedback message, a command the engine's response, and a body that does
// not decode an error reply; the framing survives every bad body.
//
// Threads: the calling (main) thread reads, decodes and replies; the engine
// thread owns the Engine and its StdioIo. They share only channels.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "command_channel.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "engine/engine_io.hpp"
#include "messages/command_response.hpp"
#include "messages/control_command.hpp"
#include "messages/feedback_message.hpp"
#include "messages/order_message.hpp"

namespace qorv {
struct MsgpackPair;
}

namespace qorv::engine {

// ---- message forms ------------------------------------------------------------

// One request; alternative index = the "type" tag's index: 0 "order",
// 1 "batch_end", 2 "command".
using StdioInbound = std::variant<SubmitOrder, StdioBatchEnd, ControlCommand>;

namespace stdio_reply {
// "batch_result": the engine's feedback, or nil when there is none. The
// feedback comes encoded, as the engine hands it over, and is nested as is.
struct BatchResult {
    std::optional<std::vector<std::uint8_t>> feedback;
};
// "command_response": the engine's answer to a command.
struct CommandResponse {
    engine::CommandResponse response;
};
// "error": a request that could not be taken.
struct Error {
    std::string message;
};
}  // namespace stdio_reply

using StdioOutbound = std::variant<stdio_reply::BatchResult, stdio_reply::CommandResponse, stdio_reply::Error>;

// Decodes one frame body; bytes after its first value are ignored. On refusal
// the error is the decoder's text, which the reply puts after
// "Deserialize error: ".
Result<StdioInbound> decode_stdio_inbound(std::span<const std::uint8_t> body);
// The same with a caller-kept list for the request's entries, so that a loop
// decoding many requests allocates nothing per request.
Result<StdioInbound> decode_stdio_inbound(std::span<const std::uint8_t> body, std::vector<MsgpackPair>& scratch);

// Appends the reply's body (no length prefix) to `out`.
void encode_stdio_outbound(const StdioOutbound& reply, std::vector<std::uint8_t>& out);

// Single-line diagnostic forms for the log: "Order(SubmitOrder { order_id: 1,
// ... })", "BatchEnd { trader_id: 7, timestamp: 1000 }", "Command(Start)".
std::string fmt_stdio_inbound(const StdioInbound& request);

// ---- framing ------------------------------------------------------------------

// A body longer than this is never buffered: it is skipped as it arrives and
// answered with an error reply, so an announced length (up to 4 GiB) cannot
// make the engine hold that much memory.
inline constexpr std::uint32_t max_stdio_body_bytes = 64u * 1024u * 1024u;

// Reads frames from a file descriptor through an 8 KiB buffer. A body is
// collected as its bytes arrive, so memory follows what was sent, not what
// the length field announced.
class StdioFrameReader {
public:
    explicit StdioFrameReader(int fd) : fd_(fd) {}

    struct Body {
        std::span<const std::uint8_t> bytes;  // valid until the next call
    };
    // The input ended before or inside a length field.
    struct Closed {};
    // Reading a length field failed for another reason.
    struct LengthError {
        std::string text;
    };
    // The input ended or failed inside a body; nothing of it is kept.
    struct BodyError {
        std::string text;
    };
    // A body over max_stdio_body_bytes, read past in full.
    struct Oversized {
        std::uint32_t length = 0;
    };
    using Frame = std::variant<Body, Closed, LengthError, BodyError, Oversized>;

    Frame next();

private:
    struct Fill {
        std::size_t filled = 0;
        int error = 0;  // 0 when the input simply ended (or filled == wanted)
    };
    Fill read_exact(std::span<std::uint8_t> out);
    Fill skip(std::uint64_t n);
    // Refills the buffer: bytes read, 0 at the end of the input, -errno.
    long refill();

    int fd_;
    std::vector<std::uint8_t> body_;
    std::uint8_t buffer_[8192];
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// Writes reply frames to a file descriptor, one write per frame. Write
// failures (a reader that has gone) are ignored: the reply is lost and the
// caller goes on.
class StdioFrameWriter {
public:
    explicit StdioFrameWriter(int fd) : fd_(fd) {}
    void write(const StdioOutbound& reply);

private:
    int fd_;
    std::vector<std::uint8_t> frame_;
};

// ---- the engine's transport ---------------------------------------------------------

inline constexpr std::size_t stdio_order_channel_capacity = 100000;
inline constexpr std::size_t stdio_feedback_channel_capacity = 100000;
// Feedback waits for batch ends that may never come, and one message with
// the full book can be large: the queue is bounded by its bytes as well as
// by its count. A message that would take it past the bound is dropped like
// one that finds the queue full, except into an empty queue, so that a
// single message of any size still gets through.
inline constexpr std::size_t stdio_feedback_queue_bytes = 64 * 1024 * 1024;

// The loop's ends of the channels.
struct StdioLoopEnds {
    Sender<OrderInput> order_sender;
    Receiver<std::vector<std::uint8_t>> feedback_receiver;
    CommandSender command_sender;
    Receiver<CommandResponse> response_receiver;
    // Bytes of the feedback messages queued; the engine adds, the loop takes off.
    std::shared_ptr<std::atomic<std::size_t>> feedback_bytes;

    // The next feedback message, waiting at most `timeout`.
    RecvTimeoutResult<std::vector<std::uint8_t>> recv_feedback(std::chrono::nanoseconds timeout);
};

// The engine's ends. Monitoring updates are dropped at once (nothing would
// ever read them here) and subscription documents are discarded.
class StdioIo final : public EngineIo {
public:
    // The channels between the engine and the loop, as a pair of ends.
    static std::pair<StdioIo, StdioLoopEnds> create_channels();

    std::optional<OrderInput> try_recv_order() override;
    std::optional<OrderInput> recv_order() override;
    std::optional<OrderInput> recv_order_timeout(std::chrono::nanoseconds timeout) override;
    std::optional<ControlCommand> try_recv_command() override;
    bool send_feedback(std::span<const std::uint8_t> message) override;
    bool send_monitor_update(MonitorUpdate&& update) override;
    bool send_response(CommandResponse&& response) override;
    void emit_feedback_document(const nlohmann::json& document) override;
    std::size_t order_queue_len() override;
    // Looks at both channels, giving up the time slice every few looks: each
    // look at the order channel takes its lock, which the loop needs for
    // every order it sends.
    bool await_input(std::chrono::nanoseconds limit) override;
    // Sleeps on the order channel, which the command sender wakes as well.
    bool wait_for_input(std::chrono::nanoseconds timeout) override;

private:
    StdioIo() = default;

    Receiver<OrderInput> order_receiver_;
    CommandReceiver commands_;
    Sender<std::vector<std::uint8_t>> feedback_sender_;
    Sender<CommandResponse> response_sender_;
    std::shared_ptr<std::atomic<std::size_t>> feedback_bytes_;
};

// ---- the loop ---------------------------------------------------------------------

// How long a batch end waits for the engine's feedback before it is answered
// with nil feedback: under most feedback settings a batch end yields none,
// and the client must not wait for ever.
inline constexpr std::chrono::seconds stdio_batch_feedback_wait{5};
// How long shutdown waits for the engine's answer to its Stop.
inline constexpr std::chrono::seconds stdio_stop_wait{5};

// Runs stdio mode on the calling thread: builds and starts the engine on its
// own thread, serves frames from `input_fd` until the input ends, replies on
// `output_fd`, then stops the engine and joins its thread. Returns the exit
// status: 0, or 1 when the engine could not be built or its thread failed.
// Once `stop_signal` is set (Ctrl-C or SIGTERM), the engine takes it as a
// Stop, which closes an open recording run, and the process exits with 0.
int run_stdio_loop(const Config& config, int input_fd = 0, int output_fd = 1,
                   std::shared_ptr<const std::atomic<bool>> stop_signal = nullptr);

}  // namespace qorv::engine
