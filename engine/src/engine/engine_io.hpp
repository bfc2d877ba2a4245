#pragma once
// The one door between the engine core and its transports. The engine owns
// exactly one implementation and calls it only from its own thread; every
// operation is a single hand-over (a channel operation, or a send on a socket
// the engine thread owns) that never waits on output.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "messages/command_response.hpp"
#include "messages/control_command.hpp"
#include "messages/feedback_message.hpp"
#include "messages/order_message.hpp"

namespace qorv::engine {

// Built by the monitoring update; its full definition lives with that
// message so the core and the transports need not see it here.
struct MonitorUpdate;
struct FeedbackParts;

class EngineIo {
public:
    virtual ~EngineIo() = default;

    // The oldest waiting order or batch end, without waiting; nothing when
    // the channel is empty or closed.
    virtual std::optional<OrderInput> try_recv_order() = 0;
    // Waits for an item; nothing once the channel is closed and empty.
    virtual std::optional<OrderInput> recv_order() = 0;
    // Waits at most `timeout`; nothing on time-out or a closed, empty channel.
    virtual std::optional<OrderInput> recv_order_timeout(std::chrono::nanoseconds timeout) = 0;
    // The oldest waiting command, without waiting.
    virtual std::optional<ControlCommand> try_recv_command() = 0;
    // One attempt each: a full or closed channel drops the item and gives
    // false. Nothing in the engine retries.
    // The encoded bytes of one feedback message, valid during the call only:
    // the transport copies what it keeps.
    virtual bool send_feedback(std::span<const std::uint8_t> message) = 0;
    // A transport in the trader's own process may take a feedback message as
    // its parts instead, before any bytes are written: true when it has (the
    // message is sent, or dropped as send_feedback would drop it), false for
    // the bytes through send_feedback. The parts are valid during the call.
    virtual bool take_feedback_parts(const FeedbackParts& /*parts*/) { return false; }
    virtual bool send_monitor_update(MonitorUpdate&& update) = 0;
    virtual bool send_response(CommandResponse&& response) = 0;
    // A subscription feedback document; the transport frames and sends it,
    // or drops it.
    virtual void emit_feedback_document(const nlohmann::json& document) = 0;
    // How many orders and batch ends wait in the order channel at this
    // moment (a momentary value while the intake keeps adding).
    virtual std::size_t order_queue_len() = 0;
    // The items the transport already holds that the next try_recv_order
    // calls will return first, in that order, valid until the next call on
    // this interface: a look-ahead, never needed for correctness. Empty when
    // the transport holds nothing outside its channel.
    virtual std::span<const OrderInput> upcoming_orders() { return {}; }
    // Called by an engine that has just run out of input: watches for an
    // order or a command for up to `limit` without sleeping, so that the
    // next order of a client that answers each feedback at once finds the
    // engine awake. True when something may have arrived (the engine looks
    // at once), false when nothing came within `limit`.
    virtual bool await_input(std::chrono::nanoseconds /*limit*/) { return false; }
    // Called by an idle engine with nothing due for `timeout`: sleeps until
    // an order or a command may have arrived (true) or `timeout` has passed
    // (false). An order channel closed by its senders brings nothing and
    // wakes nobody. Like a receive call, it ends the life of the items
    // take_order gave. A transport that cannot sleep on its input returns
    // true at once, and the engine looks again.
    virtual bool wait_for_input(std::chrono::nanoseconds /*timeout*/) { return true; }

    // The oldest waiting item, as try_recv_order would return it, but left
    // where the transport keeps it: valid until the next receive call
    // (take_order or one of the recv operations). The run loop takes nearly
    // every order this way: while the transport's current batch lasts,
    // without a virtual call or a copy. Null when nothing waits.
    OrderInput* take_order() {
        if (batch_next_ != batch_end_) return batch_next_++;
        return take_order_slow();
    }

protected:
    // A transport that takes its items from its channel in batches points
    // these at the part of the batch not yet taken; take_order serves it,
    // and the transport's own receive calls must serve it first as well.
    OrderInput* batch_next_ = nullptr;
    OrderInput* batch_end_ = nullptr;

    // For a transport that wraps `inner`: moves the rest of inner's current
    // batch to `outer`, which serves it from then on, so that its orders too
    // cost no virtual call each. The items stay where inner keeps them, valid
    // until inner is next asked for an item, which `outer` does only once the
    // batch is used up.
    static void hand_over_batch(EngineIo& inner, EngineIo& outer) noexcept {
        outer.batch_next_ = inner.batch_next_;
        outer.batch_end_ = inner.batch_end_;
        inner.batch_next_ = inner.batch_end_;
    }

private:
    // take_order once the batch is used up. This one takes a single item
    // with try_recv_order; a batching transport takes its next batch.
    virtual OrderInput* take_order_slow() {
        taken_one_ = try_recv_order();
        return taken_one_ ? &*taken_one_ : nullptr;
    }

    std::optional<OrderInput> taken_one_;
};

}  // namespace qorv::engine
