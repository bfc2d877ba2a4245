/*
 * Runs the engine behind a pair of file descriptors: the calling thread reads length-prefixed
 * MessagePack requests, and the engine works on a thread of its own. A frame's bytes are split
 * off, decoded in two steps (first the request's kind, then the rest by that kind's decoder) and
 * passed on through the order or the command channel. Feedback and command responses return over
 * two more channels and are framed as replies. The two threads also share a count of queued
 * feedback bytes. Start is sent and answered before the first request is read, and Stop goes out
 * before the engine thread is joined.
 */
#include "stdio_protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/msgpack_reader.hpp"
#include "common/msgpack_writer.hpp"
#include "common/platform.hpp"
#include "common/spsc_channel.hpp"
#include "common/text_format.hpp"
#include "engine/engine.hpp"
#include "engine/run_loops.hpp"
#include "shutdown_signals.hpp"

namespace qorv::engine {

namespace {

constexpr const char* log_target = "qorv_engine::stdio_protocol";

// ---- request envelope ------------------------------------------------------------

constexpr std::uint32_t request_depth_budget = 1024;
// The position in this list is the kind's number: it is accepted on the wire in place of the name,
// chooses the case in decode_rest and matches the alternative of StdioInbound. Reordering the
// names changes all three, and a fourth name also needs a new range in the refusal text of
// read_request_kind.
constexpr std::array<std::string_view, 3> request_kinds = {"order", "batch_end", "command"};

// Refusals leave as the decoder's text, as the kinds' own decoders give theirs.
using Decoded = Result<StdioInbound>;

Unexpected<std::string> refused(const DecodeError& error) { return unexpected(error.text()); }

// Compares plain bytes, so a key sent as binary counts as well as one sent as text. Keys that do
// not match are left to the kind's own decoder.
bool is_type_key(std::span<const std::uint8_t> text) { return as_text(text) == "type"; }

// The "type" value, read straight from the body: a kind name (text or bytes)
// or its index as an unsigned integer of any width.
Result<std::size_t, DecodeError> read_request_kind(MsgpackReader& reader) {
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind == ValueKind::Str || head->kind == ValueKind::Bin) {
        auto body = reader.read_body(head->length);
        if (!body) return unexpected(std::move(body.error()));
        // Only a text value owes valid UTF-8. A binary one is compared as it stands, and
        // utf8_lossy makes it printable if no name matches.
        if (head->kind == ValueKind::Str) {
            if (auto bad = validate_utf8(*body)) return unexpected(DecodeError::invalid_utf8(*bad));
        }
        for (std::size_t i = 0; i < request_kinds.size(); ++i) {
            if (as_text(*body) == request_kinds[i]) return i;
        }
        return unexpected(DecodeError::unknown_variant(utf8_lossy(*body), request_kinds));
    }
    // With three kinds, 1 selects "batch_end" and 3 is refused as out of range.
    if (head->kind == ValueKind::UInt) {
        if (head->uint < request_kinds.size()) return static_cast<std::size_t>(head->uint);
        return unexpected(DecodeError::invalid_value(head->met(), "variant index 0 <= i < 3"));
    }
    // An extension is taken whole before it is named.
    if (head->kind == ValueKind::Ext) {
        if (auto body = reader.read_body(head->length); !body) return unexpected(std::move(body.error()));
    }
    return unexpected(DecodeError::invalid_type(head->met(), "variant identifier"));
}

// What the envelope leaves for the kind's own decoder: the request's other
// entries (map form) or the elements after the tag (array form).
struct Rest {
    // A default-made Rest therefore means map form. The entries themselves travel beside it in
    // decode_rest's `pairs`, which stays empty for the array form.
    bool is_map = true;
    // A view into the request body, with the tag already left out; it holds no bytes of its own.
    std::span<const std::uint8_t> elements;  // array form
    std::uint32_t count = 0;                 // array form
};

// `kind` must come from read_request_kind, which yields only 0, 1 or 2; the default case is thus
// the command. The in_place_index numbers repeat the kind, so the variant's alternative follows
// from the tag and not from the decoded type.
Decoded decode_rest(std::size_t kind, const Rest& rest, std::span<const MsgpackPair> pairs) {
    auto text_error = [](const std::string& text) { return unexpected(text); };
    switch (kind) {
    case 0: {
        auto order = rest.is_map ? decode_stdio_order_map(pairs) : decode_stdio_order_array(rest.elements, rest.count);
        if (!order) return text_error(order.error());
        return StdioInbound(std::in_place_index<0>, *order);
    }
    case 1: {
        auto batch_end = rest.is_map ? decode_stdio_batch_end_map(pairs)
                                     : decode_stdio_batch_end_array(rest.elements, rest.count);
        if (!batch_end) return text_error(batch_end.error());
        return StdioInbound(std::in_place_index<1>, *batch_end);
    }
    default: {
        if (!rest.is_map) return refused(DecodeError::invalid_type(MetValue::sequence(), "string or map"));
        // The "type" entry has already been taken out, so a command request holds exactly two
        // entries in all: the type, and one whose key and value together form the command.
        if (pairs.size() != 1) return refused(DecodeError::invalid_value(MetValue::map(), "map with a single key"));
        // The request's own map took the first level of the budget.
        auto command = decode_control_command_content(pairs[0].key, pairs[0].value, request_depth_budget - 1);
        if (!command) return text_error(command.error());
        return StdioInbound(std::in_place_index<2>, std::move(*command));
    }
    }
}

// "type" may stand anywhere in the map, so the other entries cannot be decoded as they are met.
// They are collected as undecoded views of their key and value, in their order of arrival, and
// interpreted once the kind is known. `pairs` must be empty on entry, and the body must outlive
// it.
Decoded decode_map_request(MsgpackReader& reader, std::uint32_t entries, std::vector<MsgpackPair>& pairs) {
    std::optional<std::size_t> kind;
    for (std::uint32_t i = 0; i < entries; ++i) {
        // Taken before the head is read, so that key_bytes below spans the whole encoded key, head
        // included.
        const std::size_t key_start = reader.position();
        auto key = reader.read_head();
        if (!key) return refused(key.error());
        if (key->kind == ValueKind::Str || key->kind == ValueKind::Bin) {
            auto text = reader.read_body(key->length);
            if (!text) return refused(text.error());
            if (is_type_key(*text)) {
                // A second "type" is refused even when it repeats the same value.
                if (kind) return refused(DecodeError::duplicate_field("type"));
                auto found = read_request_kind(reader);
                if (!found) return refused(found.error());
                // The loop goes on without storing this entry, so the kind's decoder sees only the
                // fields that belong to it.
                kind = *found;
                continue;
            }
        } else if (auto skipped = reader.skip_after_head(*key); !skipped) {
            return refused(skipped.error());
        }
        // Reached by keys of every sort: one that is neither text nor binary has been skipped over
        // and is kept as well, for the kind's decoder to judge.
        const auto key_bytes = reader.bytes_from(key_start);
        auto value = reader.read_raw_value();
        if (!value) return refused(value.error());
        pairs.push_back({key_bytes, *value});
    }
    // Looked at only after the last entry, so a malformed entry is reported ahead of a missing
    // type. An empty map ends here too.
    if (!kind) return refused(DecodeError::missing_field("type"));
    return decode_rest(*kind, Rest{}, pairs);
}

// Array form is the kind first, then its fields by position.
Decoded decode_array_request(MsgpackReader& reader, std::uint32_t elements) {
    if (elements == 0) return refused(DecodeError::missing_field("type"));
    auto kind = read_request_kind(reader);
    if (!kind) return refused(kind.error());
    // Every element is taken before any is interpreted, so a cut or too
    // deep element is reported as such whatever the kind.
    const std::size_t start = reader.position();
    // Starts at 1 because the tag was the first element.
    for (std::uint32_t i = 1; i < elements; ++i) {
        if (auto skipped = reader.skip_value(); !skipped) return refused(skipped.error());
    }
    // An array of 5 passes on 4 elements. The subtraction cannot wrap, since an empty array was
    // refused at the top.
    return decode_rest(*kind, Rest{false, reader.bytes_from(start), elements - 1}, {});
}

Decoded decode_request(std::span<const std::uint8_t> body, std::vector<MsgpackPair>& pairs) {
    MsgpackReader reader(body, request_depth_budget);
    auto head = reader.read_head();
    if (!head) return refused(head.error());
    if (head->kind == ValueKind::Map || head->kind == ValueKind::Array) {
        if (auto entered = reader.enter(); !entered) return refused(entered.error());
        return head->kind == ValueKind::Map ? decode_map_request(reader, head->length, pairs)
                                            : decode_array_request(reader, head->length);
    }
    // Any other top-level value is taken whole, then named; a text that is
    // not UTF-8 is refused as such.
    if (head->kind == ValueKind::Bin || head->kind == ValueKind::Ext) {
        if (auto data = reader.read_body(head->length); !data) return refused(data.error());
    }
    auto met = describe_value(reader, *head, DecodeMode::Socket);
    if (!met) return refused(met.error());
    return refused(DecodeError::invalid_type(*met, "internally tagged enum StdioInbound"));
}

// ---- diagnostic forms ------------------------------------------------------------------

std::string fmt_submit_order(const SubmitOrder& o) {
    return fmt::format(
        "SubmitOrder {{ order_id: {}, trader_id: {}, stock_id: {}, side: {}, market_limit: {}, order_type_code: {}, "
        "price: {}, quantity: {}, timestamp: {} }}",
        o.order_id, o.trader_id, o.stock_id, side_name(o.side), market_limit_name(o.market_limit), o.order_type_code,
        format_f64_debug(o.price), o.quantity, o.timestamp);
}

// ---- raw file descriptor I/O --------------------------------------------------------------

std::string system_error_text(int error) { return std::system_category().message(error); }

// Waits until the descriptor is ready, for a descriptor a parent left in
// non-blocking mode.
void wait_ready(int fd, short events) {
    pollfd p{fd, events, 0};
    // Waits without a time limit and starts again when a signal interrupts it. Any other failure
    // of poll simply returns, and the caller's next read or write meets the descriptor's state
    // itself.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// Bytes read, 0 at the end of the input, -errno on failure.
long read_some(int fd, std::uint8_t* out, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, out, n);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        // An empty non-blocking descriptor is neither the end of the input nor a failure, so the
        // read is tried again once poll returns.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_ready(fd, POLLIN);
            continue;
        }
        // The minus sign keeps errors apart from byte counts and from the 0 that marks the end;
        // callers negate it again to get errno back.
        return -static_cast<long>(errno);
    }
}

// One write may accept only part of the data: if 4 of 10 bytes go out, the next round offers the
// remaining 6. The caller is not told of a failure.
void write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put >= 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(put));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_ready(fd, POLLOUT);
            continue;
        }
        return;  // the reader has gone: the rest of the reply is lost
    }
}

// Error 0 means that the input ended before enough bytes had come. The system has no failure to
// name in that case, so a fixed text is given.
std::string fill_error_text(int error) {
    return error == 0 ? std::string("failed to fill whole buffer") : system_error_text(error);
}

}  // namespace

// ---- message forms ------------------------------------------------------------------------

Result<StdioInbound> decode_stdio_inbound(std::span<const std::uint8_t> body, std::vector<MsgpackPair>& scratch) {
    // The pairs of the previous request point into a body that may since have been overwritten.
    // Clearing drops them but keeps the vector's capacity for reuse.
    scratch.clear();
    return decode_request(body, scratch);
}

// For callers without a scratch vector to reuse; it makes a fresh one on each call.
Result<StdioInbound> decode_stdio_inbound(std::span<const std::uint8_t> body) {
    std::vector<MsgpackPair> pairs;
    return decode_stdio_inbound(body, pairs);
}

// Appends to `out` without clearing it, which lets StdioFrameWriter keep room for the length in
// front. The map header promises two entries, so each branch below must add exactly one key and
// value after the type.
void encode_stdio_outbound(const StdioOutbound& reply, std::vector<std::uint8_t>& out) {
    MsgpackWriter writer(out);
    writer.write_map_header(2);
    writer.write_str("type");
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, stdio_reply::BatchResult>) {
                writer.write_str("batch_result");
                writer.write_str("feedback");
                if (r.feedback) {
                    // The bytes go in unwrapped as the value of "feedback", so they must be one
                    // complete MessagePack value or the reply's map is malformed.
                    out.insert(out.end(), r.feedback->begin(), r.feedback->end());
                } else {
                    // Nil stands in for absent feedback, so that the map still has its two
                    // entries.
                    writer.write_nil();
                }
            } else if constexpr (std::is_same_v<R, stdio_reply::CommandResponse>) {
                writer.write_str("command_response");
                write_command_response_entry(out, r.response);
            } else {
                writer.write_str("error");
                writer.write_str("message");
                writer.write_str(r.message);
            }
        },
        reply);
}

std::string fmt_stdio_inbound(const StdioInbound& request) {
    return std::visit(
        [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, SubmitOrder>) {
                return "Order(" + fmt_submit_order(r) + ")";
            } else if constexpr (std::is_same_v<R, StdioBatchEnd>) {
                return fmt::format("BatchEnd {{ trader_id: {}, timestamp: {} }}", r.trader_id, r.timestamp);
            } else {
                return "Command(" + fmt_control_command(r) + ")";
            }
        },
        request);
}

// ---- framing ----------------------------------------------------------------------------------

namespace {
// A body is collected in pieces of at most this size, so the buffer grows
// only as fast as bytes really arrive.
constexpr std::size_t body_piece_bytes = 1024 * 1024;
// One big request must not pin its memory for the rest of the run.
constexpr std::size_t retained_body_capacity = 64 * 1024;
}  // namespace

// After a Body or an Oversized result the input stands at the next length prefix and reading can
// go on; the other results leave no such position. A Body only views body_, so it must be used
// before the next call.
StdioFrameReader::Frame StdioFrameReader::next() {
    std::array<std::uint8_t, 4> prefix{};
    const Fill got = read_exact(prefix);
    if (got.filled < prefix.size()) {
        // An end of input within the prefix, after 1 to 3 bytes, counts as closed just like an end
        // between two frames.
        if (got.error == 0) return Closed{};
        return LengthError{system_error_text(got.error)};
    }
    // The prefix is little-endian: bytes 44, 1, 0, 0 give 44 + 256 = 300. Each byte is widened to
    // unsigned first, because it would otherwise be promoted to int, and a high top byte shifted
    // by 24 does not fit there.
    const std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                                 static_cast<std::uint32_t>(prefix[2]) << 16 |
                                 static_cast<std::uint32_t>(prefix[3]) << 24;
    if (length > max_stdio_body_bytes) {
        // The refused body is still read and dropped; otherwise its first four bytes would be
        // taken for the next length.
        const Fill skipped = skip(length);
        if (skipped.filled < length) return BodyError{fill_error_text(skipped.error)};
        return Oversized{length};
    }
    // clear() alone would keep the capacity. The buffer is given up only when the coming body is
    // small: after a 1 MiB body, one of 300 bytes releases the memory and one of 100 KiB keeps it,
    // so a run of large requests does not allocate each time.
    if (body_.capacity() > retained_body_capacity && length <= retained_body_capacity) {
        body_ = std::vector<std::uint8_t>();
    }
    body_.clear();
    while (body_.size() < length) {
        const std::size_t old = body_.size();
        // A length of 2.5 MiB would be read as pieces of 1, 1 and 0.5 MiB. A length of 0 skips the
        // loop and gives an empty body.
        const std::size_t piece = std::min<std::size_t>(length - old, body_piece_bytes);
        body_.resize(old + piece);
        const Fill read = read_exact(std::span(body_).subspan(old, piece));
        if (read.filled < piece) {
            body_.clear();
            return BodyError{fill_error_text(read.error)};
        }
    }
    return Body{body_};
}

// Overwrites the buffer from its start, so it may be called only when pos_ has reached end_. At
// the end of the input or on an error the buffer is left empty.
long StdioFrameReader::refill() {
    const long got = read_some(fd_, buffer_, sizeof buffer_);
    pos_ = 0;
    end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    return got;
}

// Returns fewer bytes than asked only when the input ended (error 0) or failed (error holds
// errno); `filled` tells how many had arrived by then.
StdioFrameReader::Fill StdioFrameReader::read_exact(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Bytes already buffered must be used up before the descriptor is read again, or the
        // stream would come out of order.
        if (pos_ == end_) {
            const std::size_t wanted = out.size() - filled;
            // A large piece goes straight into its place, past the buffer.
            const long got = wanted >= sizeof buffer_ ? read_some(fd_, out.data() + filled, wanted) : refill();
            if (got <= 0) return {filled, static_cast<int>(-got)};
            // The direct read left pos_ and end_ equal, so there is nothing to copy from the
            // buffer in this round.
            if (wanted >= sizeof buffer_) {
                filled += static_cast<std::size_t>(got);
                continue;
            }
        }
        // One refill often holds more than is wanted. With 100 bytes buffered and a 4-byte prefix
        // asked for, 96 stay behind for the body.
        const std::size_t take = std::min(end_ - pos_, out.size() - filled);
        std::memcpy(out.data() + filled, buffer_ + pos_, take);
        pos_ += take;
        filled += take;
    }
    return {filled, 0};
}

// Moves pos_ over the bytes without copying them, so a huge refused body needs no memory beyond
// the read buffer.
StdioFrameReader::Fill StdioFrameReader::skip(std::uint64_t n) {
    std::uint64_t skipped = 0;
    while (skipped < n) {
        if (pos_ == end_) {
            const long got = refill();
            if (got <= 0) return {static_cast<std::size_t>(skipped), static_cast<int>(-got)};
        }
        // Stops at n even when the buffer holds more, because what follows belongs to the next
        // frame.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, n - skipped));
        pos_ += take;
        skipped += take;
    }
    return {static_cast<std::size_t>(skipped), 0};
}

void StdioFrameWriter::write(const StdioOutbound& reply) {
    frame_.clear();
    // Holds the place of the length, which is known only once the reply has been encoded behind
    // it. Prefix and reply then leave from one buffer.
    frame_.resize(4);
    encode_stdio_outbound(reply, frame_);
    const std::size_t length = frame_.size() - 4;
    // Four bytes cannot express such a length, and a cut one would make the client misread
    // everything after it.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        std::fputs("Failed to serialize outbound message\n", stderr);
        std::abort();
    }
    // Lowest byte first, as the reader expects: 300 becomes 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) frame_[i] = static_cast<std::uint8_t>(length >> (8 * i));
    write_all(fd_, frame_);
    if (frame_.capacity() > retained_body_capacity) frame_ = std::vector<std::uint8_t>();
}

// ---- the engine's transport ----------------------------------------------------------------------

std::pair<StdioIo, StdioLoopEnds> StdioIo::create_channels() {
    // The two results are opposite ends of the same four channels: StdioIo moves into the engine,
    // and StdioLoopEnds stays with the thread that serves the requests.
    StdioIo io;
    StdioLoopEnds ends;
    std::tie(ends.order_sender, io.order_receiver_) = bounded_channel<OrderInput>(stdio_order_channel_capacity);
    std::tie(io.feedback_sender_, ends.feedback_receiver) =
        bounded_channel<std::vector<std::uint8_t>>(stdio_feedback_channel_capacity);
    // Must follow the order channel, whose waker it borrows: a command thereby wakes an engine
    // that sleeps waiting for orders.
    std::tie(ends.command_sender, io.commands_) = command_channel(io.order_receiver_.waker());
    std::tie(io.response_sender_, ends.response_receiver) = unbounded_channel<CommandResponse>();
    // Both ends hold the same counter. send_feedback adds to it on the engine's thread, and
    // recv_feedback subtracts on the loop's.
    io.feedback_bytes_ = ends.feedback_bytes = std::make_shared<std::atomic<std::size_t>>(0);
    return {std::move(io), std::move(ends)};
}

// Feedback must be taken through here and not from the receiver directly: otherwise its bytes stay
// counted, and send_feedback ends up refusing messages for a queue that is empty. A wait that
// yields no item leaves the count alone.
RecvTimeoutResult<std::vector<std::uint8_t>> StdioLoopEnds::recv_feedback(std::chrono::nanoseconds timeout) {
    auto got = feedback_receiver.recv_timeout(timeout);
    if (got.item) feedback_bytes->fetch_sub(got.item->size(), std::memory_order_relaxed);
    return got;
}

std::optional<OrderInput> StdioIo::try_recv_order() { return order_receiver_.try_recv().item; }

std::optional<OrderInput> StdioIo::recv_order() { return order_receiver_.recv(); }

// Keeping only the item makes a timeout and a closed channel look the same to the engine: both
// give nothing.
std::optional<OrderInput> StdioIo::recv_order_timeout(std::chrono::nanoseconds timeout) {
    return order_receiver_.recv_timeout(timeout).item;
}

std::optional<ControlCommand> StdioIo::try_recv_command() { return commands_.try_recv(); }

bool StdioIo::send_feedback(std::span<const std::uint8_t> message) {
    // The engine thread is the only one that adds, so the room it sees can
    // only grow before its own add.
    const std::size_t queued = feedback_bytes_->load(std::memory_order_relaxed);
    // A message of any size may enter an empty queue, so `queued` can exceed the limit; the min
    // keeps the unsigned subtraction from wrapping. With a limit of 100 and 70 queued, 30 bytes
    // fit and 31 are refused; with 120 queued the room is 0.
    if (queued > 0 && message.size() > stdio_feedback_queue_bytes - std::min(queued, stdio_feedback_queue_bytes)) {
        return false;
    }
    // Counted before the send, because the loop may take the message at once, and subtracting
    // first would wrap the counter below zero. A send that fails takes the bytes off again.
    feedback_bytes_->fetch_add(message.size(), std::memory_order_relaxed);
    if (feedback_sender_.try_send(std::vector<std::uint8_t>(message.begin(), message.end())).status ==
        TrySendStatus::Sent) {
        return true;
    }
    feedback_bytes_->fetch_sub(message.size(), std::memory_order_relaxed);
    return false;
}

// Updates have no channel on this transport; they are dropped.
bool StdioIo::send_monitor_update(MonitorUpdate&&) { return false; }

bool StdioIo::send_response(CommandResponse&& response) {
    return response_sender_.try_send(std::move(response)).status == TrySendStatus::Sent;
}

void StdioIo::emit_feedback_document(const nlohmann::json&) {}

std::size_t StdioIo::order_queue_len() { return order_receiver_.len(); }

bool StdioIo::await_input(std::chrono::nanoseconds limit) {
    // Orders and commands sit in separate queues, so both are looked at. Nothing is taken here;
    // the engine fetches the item afterwards.
    return spin_until([this] { return order_receiver_.len() != 0 || commands_.waiting(); }, limit,
                      std::chrono::nanoseconds::zero());
}

bool StdioIo::wait_for_input(std::chrono::nanoseconds timeout) {
    // Sleeps on the order channel, yet a command ends the wait too, since its channel was built
    // with this receiver's waker.
    return order_receiver_.wait_for(timeout, [this] { return commands_.waiting(); });
}

// ---- the loop ------------------------------------------------------------------------------------------

namespace {

// Serves frames until the input ends or the engine has gone. The engine's
// sends never wait, so every wait here ends: on an item, a closed channel or
// (for feedback) the bound.
void serve_requests(StdioFrameReader& input, StdioFrameWriter& output, StdioLoopEnds& ends) {
    // Lives outside the loop so that its capacity serves one request after another.
    std::vector<MsgpackPair> scratch;
    auto engine_gone = [] { QORV_ERROR(log_target, "Engine thread has ended; shutting down"); };
    for (;;) {
        StdioFrameReader::Frame frame = input.next();
        if (std::holds_alternative<StdioFrameReader::Closed>(frame)) {
            QORV_INFO(log_target, "Stdin closed, shutting down...");
            return;
        }
        if (const auto* failed = std::get_if<StdioFrameReader::LengthError>(&frame)) {
            QORV_ERROR(log_target, "Stdin read error: {}", failed->text);
            return;
        }
        // Once a body breaks off there is no telling where the next frame starts, so serving ends
        // here, whereas an oversized or undecodable message costs only an error reply.
        if (const auto* failed = std::get_if<StdioFrameReader::BodyError>(&frame)) {
            QORV_ERROR(log_target, "Failed to read message body: {}", failed->text);
            return;
        }
        if (const auto* oversized = std::get_if<StdioFrameReader::Oversized>(&frame)) {
            const std::string text = fmt::format("message of {} bytes exceeds the limit of {} bytes",
                                                 oversized->length, max_stdio_body_bytes);
            QORV_ERROR(log_target, "Failed to deserialize message: {}", text);
            output.write(stdio_reply::Error{"Deserialize error: " + text});
            continue;
        }
        auto request = decode_stdio_inbound(std::get<StdioFrameReader::Body>(frame).bytes, scratch);
        if (!request) {
            QORV_ERROR(log_target, "Failed to deserialize message: {}", request.error());
            output.write(stdio_reply::Error{"Deserialize error: " + request.error()});
            continue;
        }
        QORV_DEBUG(log_target, "Received: {}", fmt_stdio_inbound(*request));

        // An order is not answered when it is accepted; the client's next reply comes with the
        // batch end.
        if (auto* order = std::get_if<SubmitOrder>(&*request)) {
            // A true result here means that the order was not delivered, the reverse of
            // command_sender.send further down.
            if (ends.order_sender.send(OrderInput(std::in_place_type<SubmitOrder>, *order))) {
                engine_gone();
                return;
            }
        } else if (auto* batch_end = std::get_if<StdioBatchEnd>(&*request)) {
            if (ends.order_sender.send(OrderInput(BatchEnd{batch_end->timestamp}))) {
                // The client is waiting for the answer to its batch end, so it gets one without
                // feedback before the loop gives up.
                output.write(stdio_reply::BatchResult{});
                engine_gone();
                return;
            }
            auto feedback = ends.recv_feedback(stdio_batch_feedback_wait);
            if (feedback.status == RecvTimeoutStatus::Timeout) {
                QORV_WARN(log_target, "No feedback within {} s of a batch end; answering without feedback",
                          stdio_batch_feedback_wait.count());
            }
            // The item is empty after a timeout or on a closed channel, and the encoder then
            // writes nil.
            output.write(stdio_reply::BatchResult{std::move(feedback.item)});
        } else {
            if (!ends.command_sender.send(std::move(std::get<ControlCommand>(*request)))) {
                output.write(stdio_reply::CommandResponse{response::Error{"No response"}});
                engine_gone();
                return;
            }
            // Responses carry no request number and are matched by order alone, so each command's
            // answer is taken before the next frame is read.
            auto response = ends.response_receiver.recv();
            if (!response) response = response::Error{"No response"};
            output.write(stdio_reply::CommandResponse{std::move(*response)});
        }
    }
}

}  // namespace

int run_stdio_loop(const Config& config, int input_fd, int output_fd,
                   std::shared_ptr<const std::atomic<bool>> stop_signal) {
    QORV_INFO(log_target, "Starting engine in stdio mode...");
    // A client that closes its end of our standard output must cost it its
    // replies, not kill the engine with an open run.
    std::signal(SIGPIPE, SIG_IGN);

    auto [io, ends] = StdioIo::create_channels();
    std::unique_ptr<EngineIo> engine_io = std::make_unique<StdioIo>(std::move(io));
    if (stop_signal) {
        // The main thread may be blocked reading standard input: leave from
        // the engine thread once the Stop has closed the run.
        engine_io = std::make_unique<StopOnSignalIo>(std::move(engine_io), std::move(stop_signal), [] {
            // _Exit flushes no streams, so stderr is flushed by hand.
            std::fflush(stderr);
            std::_Exit(EXIT_SUCCESS);
        });
    }
    auto engine = Engine::create(config, std::move(engine_io), system_platform());
    if (!engine) {
        QORV_ERROR(log_target, "{}", engine.error());
        return EXIT_FAILURE;
    }

    // Declared ahead of engine_thread so that it is destroyed after it: the thread writes to this
    // flag by reference, and a jthread joins in its destructor.
    std::atomic<bool> engine_failed{false};
    std::jthread engine_thread;
    try {
        engine_thread = std::jthread(
            [&engine_failed](std::stop_token stop, Engine owned) {
                // An exception that left the thread's function would terminate the whole process.
                // It is logged and remembered for the exit status instead.
                try {
                    engine_thread_main(std::move(owned), std::move(stop));
                } catch (const std::exception& e) {
                    QORV_ERROR(log_target, "Engine thread failed: {}", e.what());
                    engine_failed = true;
                } catch (...) {
                    QORV_ERROR(log_target, "Engine thread failed");
                    engine_failed = true;
                }
            },
            std::move(*engine));
    } catch (const std::system_error& e) {
        QORV_ERROR(log_target, "failed to spawn thread: {}", e.what());
        return EXIT_FAILURE;
    }

    // The engine runs before the first request: the client never sends Start
    // and never sees this answer.
    (void)ends.command_sender.send(cmd::Start{});
    (void)ends.response_receiver.recv();

    // Start's answer has been taken off the channel by now. Left there, it would be handed to the
    // client as the reply to its first command.
    StdioFrameReader input(input_fd);
    StdioFrameWriter output(output_fd);
    QORV_INFO(log_target, "Stdio protocol ready. Reading orders from stdin...");
    serve_requests(input, output, ends);

    // Stop goes through the engine's own command path, so an open recording
    // run is closed as on the control socket; only then does the thread end.
    if (ends.command_sender.send(cmd::Stop{})) {
        (void)ends.response_receiver.recv_timeout(stdio_stop_wait);
    }
    engine_thread.request_stop();
    // Joined here and not left to the destructor, so that engine_failed has its final value when
    // the status is chosen.
    engine_thread.join();
    QORV_INFO(log_target, "Stdio mode ended.");
    // Only an exception on the engine thread makes this a failure; an input that broke off with a
    // read error still ends with success.
    return engine_failed ? EXIT_FAILURE : EXIT_SUCCESS;
}

}  // namespace qorv::engine
