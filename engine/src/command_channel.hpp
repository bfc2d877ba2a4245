#pragma once
// The road of control commands from a transport to the engine, the same in
// both transports: an unbounded channel whose sending end counts what it has
// put on it and then wakes the engine where it sleeps waiting for input.
//
// The engine looks for a command before every order and many times while it
// watches for input; comparing the sender's count with what it has taken
// lets it see an empty channel without the channel's lock. An idle engine
// sleeps on its order channel, so a command must wake it there: the sender
// is given that channel's waker.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/channel.hpp"
#include "messages/control_command.hpp"

namespace qorv::engine {

class CommandSender;
class CommandReceiver;

// `wake_engine` wakes the engine where it waits for input.
std::pair<CommandSender, CommandReceiver> command_channel(ReceiverWaker wake_engine);

class CommandSender {
public:
    CommandSender() = default;

    // Never waits. False when the engine side is gone; the command is then
    // dropped.
    bool send(ControlCommand command) {
        if (sender_.send(std::move(command))) {
            return false;
        }
        // Counted once the command is in the channel, so a count the engine
        // sees never runs ahead of what it can take; the engine looks at the
        // count again after this wake-up.
        sent_->fetch_add(1, std::memory_order_release);
        wake_engine_.wake();
        return true;
    }
    std::optional<std::size_t> capacity() const { return sender_.capacity(); }

private:
    friend std::pair<CommandSender, CommandReceiver> command_channel(ReceiverWaker);

    Sender<ControlCommand> sender_;
    std::shared_ptr<std::atomic<std::uint64_t>> sent_;
    ReceiverWaker wake_engine_;
};

class CommandReceiver {
public:
    CommandReceiver() = default;

    // Whether a command waits: one load of the sender's count while none
    // does.
    bool waiting() const noexcept { return sent_ && sent_->load(std::memory_order_acquire) != taken_; }

    // The oldest waiting command, without waiting; nothing when none waits
    // or the channel is closed.
    std::optional<ControlCommand> try_recv() {
        if (!waiting()) {
            return std::nullopt;
        }
        std::optional<ControlCommand> command = receiver_.try_recv().item;
        if (command) {
            ++taken_;
        }
        return command;
    }

private:
    friend std::pair<CommandSender, CommandReceiver> command_channel(ReceiverWaker);

    Receiver<ControlCommand> receiver_;
    std::shared_ptr<const std::atomic<std::uint64_t>> sent_;
    std::uint64_t taken_ = 0;
};

inline std::pair<CommandSender, CommandReceiver> command_channel(ReceiverWaker wake_engine) {
    auto [sender, receiver] = unbounded_channel<ControlCommand>();
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    CommandSender commands_in;
    commands_in.sender_ = std::move(sender);
    commands_in.sent_ = sent;
    commands_in.wake_engine_ = std::move(wake_engine);
    CommandReceiver commands_out;
    commands_out.receiver_ = std::move(receiver);
    commands_out.sent_ = std::move(sent);
    return {std::move(commands_in), std::move(commands_out)};
}

}  // namespace qorv::engine
