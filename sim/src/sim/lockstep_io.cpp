/*
 * Holds at most one order for the engine and a queue of feedback frames for the trader. An order
 * put here is served through the base's batch pointers; the feedback it causes fills the next free
 * frame, which counts as waiting only once held_ is raised. Reading swaps frames out, so their
 * storage circulates between the two sides.
 */
#include "sim/lockstep_io.hpp"

#include <algorithm>
#include <utility>

#include "model/order_channel.hpp"
#include "sim/feedback_handover.hpp"

namespace qorv::sim {

LockstepIo::LockstepIo(std::optional<Sender<engine::MonitorUpdate>> monitor) : monitor_(std::move(monitor)) {}

// Served through the base's batch pointers, so that the run loop takes it
// where it lies, as it takes a batch from the gateway's ring.
void LockstepIo::put_order(const engine::OrderInput& item) noexcept {
    // Copied, since the batch pointers outlive the caller's item. An order still waiting would be
    // overwritten.
    slot_ = item;
    batch_next_ = &slot_;
    batch_end_ = &slot_ + 1;
}

std::optional<engine::OrderInput> LockstepIo::try_recv_order() {
    if (batch_next_ == batch_end_) return std::nullopt;
    return *batch_next_++;
}

std::optional<engine::OrderInput> LockstepIo::recv_order() { return try_recv_order(); }

std::optional<engine::OrderInput> LockstepIo::recv_order_timeout(std::chrono::nanoseconds) { return try_recv_order(); }

std::optional<engine::ControlCommand> LockstepIo::try_recv_command() { return std::nullopt; }

// Leaves held_ alone: the caller raises it after filling the frame. The pointer lasts only until
// the next call, which may rotate or grow the vector.
trader::FeedbackFrame* LockstepIo::next_frame() noexcept {
    if (held_ - taken_ >= feedback_queue_limit) return nullptr;
    if (held_ == frames_.size()) {
        // With 5 frames, taken_ 2 and held_ 5, the three waiting frames move to 0 to 2 and the
        // read ones to 3 and 4; held_ becomes 3, and frame 3 is filled next.
        if (taken_ != 0) {
            // The read frames go to the back for reuse.
            std::rotate(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(taken_),
                        frames_.begin() + static_cast<std::ptrdiff_t>(held_));
            held_ -= taken_;
            taken_ = 0;
        } else {
            frames_.emplace_back();
        }
    }
    return &frames_[held_];
}

bool LockstepIo::take_feedback_parts(const engine::FeedbackParts& parts) {
    trader::FeedbackFrame* frame = next_frame();
    if (frame == nullptr) return true;  // dropped, as a full queue drops bytes
    read_feedback_parts(parts, *frame);
    ++held_;
    return true;
}

bool LockstepIo::send_feedback(std::span<const std::uint8_t> message) {
    trader::FeedbackFrame* frame = next_frame();
    // On a failed read held_ stays, so the next message reuses this frame.
    if (frame == nullptr || !trader::read_feedback_frame(message, *frame)) return false;
    ++held_;
    return true;
}

bool LockstepIo::take_feedback(trader::FeedbackFrame& out) noexcept {
    if (taken_ == held_) return false;
    // The caller's old frame lands in the slot, and its vectors serve a later message.
    swap(out, frames_[taken_++]);
    // Emptied: the next frame goes to the first slot again.
    if (taken_ == held_) taken_ = held_ = 0;
    return true;
}

std::optional<engine::CommandResponse> LockstepIo::take_response() {
    if (responses_.empty()) return std::nullopt;
    engine::CommandResponse response = std::move(responses_.front());
    responses_.pop_front();
    return response;
}

bool LockstepIo::send_monitor_update(engine::MonitorUpdate&& update) {
    return monitor_ && monitor_->try_send(std::move(update)).status == TrySendStatus::Sent;
}

bool LockstepIo::send_response(engine::CommandResponse&& response) {
    responses_.push_back(std::move(response));
    return true;
}

void LockstepIo::emit_feedback_document(const nlohmann::json&) {}

std::size_t LockstepIo::order_queue_len() { return static_cast<std::size_t>(batch_end_ - batch_next_); }

}  // namespace qorv::sim
