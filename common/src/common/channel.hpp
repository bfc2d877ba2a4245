#pragma once
// Multi-producer, multi-consumer channels with blocking, time-out and
// non-blocking operations, in a bounded form (capacity 0 is a rendezvous: a
// send completes only when a receiver takes the item) and an unbounded form.
//
// A channel is closed when every Sender is gone (receivers still drain what is
// queued, then see Disconnected) or when every Receiver is gone (sends give the
// item back as Closed and queued items are dropped). Copies of an end count as
// further ends. A default-constructed or moved-from end is connected to nothing
// and behaves like the end of a closed channel.
//
// Items live in a ring buffer that grows on demand (up to the capacity of a
// bounded channel) and never shrinks, so a channel in steady use does not
// allocate per item.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qorv {

enum class TrySendStatus { Sent, Full, Closed };
enum class RecvStatus { Ok, Empty, Disconnected };
enum class RecvTimeoutStatus { Ok, Timeout, Disconnected };

template <class T>
struct TrySendResult {
    using Status = TrySendStatus;
    TrySendStatus status;
    std::optional<T> item;  // the item given back when Full or Closed
};

template <class T>
struct TryRecvResult {
    using Status = RecvStatus;
    RecvStatus status;
    std::optional<T> item;  // set exactly when status is Ok
};

template <class T>
struct RecvTimeoutResult {
    using Status = RecvTimeoutStatus;
    RecvTimeoutStatus status;
    std::optional<T> item;  // set exactly when status is Ok
};

template <class T>
class Sender;
template <class T>
class Receiver;

// A handle with which any thread wakes a receiver asleep in `wait_for` (of
// either kind of channel), so that it looks again at the condition it waits
// on: for a thread that changes what that condition reads, once it has
// changed it. The receivers make them (`waker()`); a default one wakes
// nobody.
class ReceiverWaker {
public:
    ReceiverWaker() = default;
    ReceiverWaker(std::shared_ptr<void> state, void (*wake)(void*)) : state_(std::move(state)), wake_(wake) {}

    void wake() const {
        if (state_) wake_(state_.get());
    }

private:
    std::shared_ptr<void> state_;
    void (*wake_)(void*) = nullptr;
};

namespace detail {

// Saturates, so that a time-out of nanoseconds::max() means "no limit"
// rather than an overflow into the past.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (timeout <= std::chrono::nanoseconds::zero()) {
        return now;
    }
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
    if (timeout >= room) {
        return Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// FIFO storage that keeps its slots when items leave, so that a queue which
// has once reached its working size never allocates again.
template <class T>
class RingBuffer {
public:
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    void push_back(T&& item) {
        if (count_ == slots_.size()) {
            grow();
        }
        std::size_t tail = head_ + count_;
        if (tail >= slots_.size()) {
            tail -= slots_.size();
        }
        slots_[tail].emplace(std::move(item));
        ++count_;
    }

    T pop_front() {
        T item = std::move(*slots_[head_]);
        slots_[head_].reset();
        if (++head_ == slots_.size()) {
            head_ = 0;
        }
        --count_;
        return item;
    }

    void clear() noexcept {
        while (count_ > 0) {
            slots_[head_].reset();
            if (++head_ == slots_.size()) {
                head_ = 0;
            }
            --count_;
        }
        head_ = 0;
    }

    // Growth stops at the channel's capacity; a queue that never fills
    // never pays for the whole capacity.
    void set_growth_limit(std::size_t limit) noexcept { limit_ = limit; }

private:
    void grow() {
        std::size_t wanted = slots_.empty() ? 16 : slots_.size() * 2;
        if (wanted > limit_) {
            wanted = limit_;
        }
        if (wanted <= slots_.size()) {
            wanted = slots_.size() + 1;
        }
        std::vector<std::optional<T>> bigger(wanted);
        for (std::size_t i = 0; i < count_; ++i) {
            std::size_t at = head_ + i;
            if (at >= slots_.size()) {
                at -= slots_.size();
            }
            bigger[i].emplace(std::move(*slots_[at]));
        }
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t limit_ = static_cast<std::size_t>(-1);
};

template <class T>
class ChannelState {
public:
    // capacity: nullopt for unbounded, 0 for rendezvous.
    explicit ChannelState(std::optional<std::size_t> capacity) : capacity_(capacity) {
        if (capacity_) {
            queue_.set_growth_limit(*capacity_ == 0 ? 1 : *capacity_);
        }
    }

    std::optional<std::size_t> capacity() const noexcept { return capacity_; }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void remove_sender() {
        std::lock_guard lock(mutex_);
        if (--senders_ == 0 && waiting_receivers_ > 0) {
            item_ready_.notify_all();
        }
    }

    void add_receiver() {
        std::lock_guard lock(mutex_);
        ++receivers_;
    }

    void remove_receiver() {
        std::lock_guard lock(mutex_);
        if (--receivers_ != 0) {
            return;
        }
        // Nobody can take queued items any more. A rendezvous slot is left
        // alone: the blocked sender that put it there takes it back.
        if (!is_rendezvous()) {
            queue_.clear();
        }
        if (waiting_senders_ > 0) {
            space_ready_.notify_all();
        }
    }

    TrySendResult<T> try_send(T&& item) {
        std::unique_lock lock(mutex_);
        if (receivers_ == 0) {
            return {TrySendStatus::Closed, std::optional<T>(std::move(item))};
        }
        if (is_rendezvous()) {
            // A hand-off without blocking needs a receiver that is already
            // waiting and not yet promised the item in the slot.
            if (!queue_.empty() || waiting_receivers_ == 0) {
                return {TrySendStatus::Full, std::optional<T>(std::move(item))};
            }
        } else if (capacity_ && queue_.size() >= *capacity_) {
            return {TrySendStatus::Full, std::optional<T>(std::move(item))};
        }
        queue_.push_back(std::move(item));
        ++pushed_;
        wake_receiver();
        return {TrySendStatus::Sent, std::nullopt};
    }

    std::optional<T> send(T&& item) {
        std::unique_lock lock(mutex_);
        if (is_rendezvous()) {
            return send_rendezvous(lock, std::move(item));
        }
        if (capacity_) {
            auto has_room = [&] { return receivers_ == 0 || queue_.size() < *capacity_; };
            if (!back_off_until(lock, has_room)) {
                ++waiting_senders_;
                space_ready_.wait(lock, has_room);
                --waiting_senders_;
            }
        }
        if (receivers_ == 0) {
            return std::optional<T>(std::move(item));
        }
        queue_.push_back(std::move(item));
        ++pushed_;
        wake_receiver();
        return std::nullopt;
    }

    TryRecvResult<T> try_recv() {
        std::unique_lock lock(mutex_);
        if (!queue_.empty()) {
            return {RecvStatus::Ok, take(lock)};
        }
        return {senders_ == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
    }

    template <class Out>
    std::size_t try_recv_into(Out& out, std::size_t max) {
        std::unique_lock lock(mutex_);
        if (is_rendezvous()) {
            // A rendezvous item is handed over one at a time.
            max = std::min<std::size_t>(max, 1);
        }
        std::size_t moved = 0;
        for (; moved < max && !queue_.empty(); ++moved) {
            out.push_back(queue_.pop_front());
            ++taken_;
        }
        if (moved > 0 && waiting_senders_ > 0) {
            space_ready_.notify_all();
        }
        return moved;
    }

    std::optional<T> recv() {
        std::unique_lock lock(mutex_);
        auto has_item = [&] { return !queue_.empty() || senders_ == 0; };
        if (!back_off_until(lock, has_item)) {
            ++waiting_receivers_;
            item_ready_.wait(lock, has_item);
            --waiting_receivers_;
        }
        if (queue_.empty()) {
            return std::nullopt;
        }
        return take(lock);
    }

    RecvTimeoutResult<T> recv_timeout(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        if (queue_.empty() && senders_ > 0) {
            const auto deadline = deadline_after(timeout);
            ++waiting_receivers_;
            // The predicate is checked once more after the deadline, so an item
            // handed over while this receiver counted as waiting is never lost.
            item_ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || senders_ == 0; });
            --waiting_receivers_;
        }
        if (!queue_.empty()) {
            return {RecvTimeoutStatus::Ok, take(lock)};
        }
        return {senders_ == 0 ? RecvTimeoutStatus::Disconnected : RecvTimeoutStatus::Timeout, std::nullopt};
    }

    // Waits until an item is queued or `also()` holds, at most `timeout`,
    // and takes nothing: true when either holds. With every sender gone
    // nothing more can come, so such a channel is waited on as an empty one.
    template <class Also>
    bool wait_for(std::chrono::nanoseconds timeout, Also& also) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !queue_.empty() || also(); };
        if (ready()) {
            return true;
        }
        ++waiting_receivers_;
        const bool woken = item_ready_.wait_until(lock, deadline_after(timeout), ready);
        --waiting_receivers_;
        return woken;
    }

    // Taking the lock orders the wake-up after a waiting receiver's last
    // look at its condition, which it made holding the lock.
    void wake_receivers() {
        std::lock_guard lock(mutex_);
        item_ready_.notify_all();
    }

    std::size_t len() {
        std::lock_guard lock(mutex_);
        // An item in a rendezvous slot is in flight, not queued.
        return is_rendezvous() ? 0 : queue_.size();
    }

    bool all_receivers_gone() {
        std::lock_guard lock(mutex_);
        return receivers_ == 0;
    }

    bool all_senders_gone() {
        std::lock_guard lock(mutex_);
        return senders_ == 0;
    }

private:
    bool is_rendezvous() const noexcept { return capacity_ && *capacity_ == 0; }

    // Gives the other side a few chances to act before a thread parks on a
    // condition variable: when producer and consumer are both busy, parking
    // and waking per item costs a system call each way and makes a small
    // channel many times slower. A rendezvous blocks at once, since its
    // try_send only hands over to receivers that are parked.
    template <class Ready>
    bool back_off_until(std::unique_lock<std::mutex>& lock, Ready ready) {
        if (ready()) {
            return true;
        }
        if (is_rendezvous()) {
            return false;
        }
        for (int round = 0; round < kBackOffRounds; ++round) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
            if (ready()) {
                return true;
            }
        }
        return false;
    }

    static constexpr int kBackOffRounds = 16;

    void wake_receiver() {
        if (waiting_receivers_ > 0) {
            item_ready_.notify_one();
        }
    }

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        std::optional<T> item(queue_.pop_front());
        ++taken_;
        if (waiting_senders_ > 0) {
            // Rendezvous senders wait for different things (a free slot, or
            // their own item taken), so all of them must look.
            if (is_rendezvous()) {
                space_ready_.notify_all();
            } else {
                space_ready_.notify_one();
            }
        }
        return item;
    }

    std::optional<T> send_rendezvous(std::unique_lock<std::mutex>& lock, T&& item) {
        ++waiting_senders_;
        space_ready_.wait(lock, [&] { return receivers_ == 0 || queue_.empty(); });
        if (receivers_ == 0) {
            --waiting_senders_;
            return std::optional<T>(std::move(item));
        }
        queue_.push_back(std::move(item));
        const std::uint64_t ticket = pushed_++;
        wake_receiver();
        space_ready_.wait(lock, [&] { return receivers_ == 0 || taken_ > ticket; });
        --waiting_senders_;
        if (taken_ > ticket) {
            return std::nullopt;
        }
        // Every receiver left before taking it: the slot still holds our item.
        std::optional<T> back(queue_.pop_front());
        space_ready_.notify_all();
        return back;
    }

    std::mutex mutex_;
    std::condition_variable item_ready_;   // receivers wait here
    std::condition_variable space_ready_;  // senders wait here
    RingBuffer<T> queue_;
    const std::optional<std::size_t> capacity_;
    std::size_t senders_ = 1;
    std::size_t receivers_ = 1;
    std::size_t waiting_senders_ = 0;
    std::size_t waiting_receivers_ = 0;
    std::uint64_t pushed_ = 0;
    std::uint64_t taken_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel_ends(std::optional<std::size_t> capacity);

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            state_->add_sender();
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (state_) {
            state_->remove_sender();
        }
    }

    // Never blocks: Full when a bounded channel holds its capacity (for a
    // rendezvous channel: when no receiver is waiting), Closed when every
    // receiver is gone; both give the item back.
    TrySendResult<T> try_send(T item) {
        if (!state_) {
            return {TrySendStatus::Closed, std::optional<T>(std::move(item))};
        }
        return state_->try_send(std::move(item));
    }

    // Blocks while the channel is full. Returns nullopt once the item is sent,
    // or the item itself when the channel is closed.
    std::optional<T> send(T item) {
        if (!state_) {
            return std::optional<T>(std::move(item));
        }
        return state_->send(std::move(item));
    }

    std::size_t len() const { return state_ ? state_->len() : 0; }
    std::optional<std::size_t> capacity() const {
        return state_ ? state_->capacity() : std::optional<std::size_t>(0);
    }
    // True when every receiver is gone.
    bool is_closed() const { return !state_ || state_->all_receivers_gone(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> detail::make_channel_ends<T>(std::optional<std::size_t>);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver& other) : state_(other.state_) {
        if (state_) {
            state_->add_receiver();
        }
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() {
        if (state_) {
            state_->remove_receiver();
        }
    }

    // Never blocks: Ok with the item, Empty, or Disconnected once every sender
    // is gone and nothing is left.
    TryRecvResult<T> try_recv() {
        if (!state_) {
            return {RecvStatus::Disconnected, std::nullopt};
        }
        return state_->try_recv();
    }

    // Never blocks: moves up to `max` waiting items, oldest first, to the back
    // of `out` (anything with push_back) and returns how many. A receiver
    // that keeps up with a busy sender takes its items in batches, with one
    // lock and at most one wake-up of waiting senders per batch instead of
    // one per item.
    template <class Out>
    std::size_t try_recv_into(Out& out, std::size_t max) {
        return state_ ? state_->try_recv_into(out, max) : 0;
    }

    // Blocks until an item arrives; nullopt once every sender is gone and
    // nothing is left.
    std::optional<T> recv() { return state_ ? state_->recv() : std::nullopt; }

    RecvTimeoutResult<T> recv_timeout(std::chrono::nanoseconds timeout) {
        if (!state_) {
            return {RecvTimeoutStatus::Disconnected, std::nullopt};
        }
        return state_->recv_timeout(timeout);
    }

    // Waits, asleep, until an item is queued or `also()` holds, at most
    // `timeout`; takes nothing. True when either holds. `also` is looked at
    // under the channel's lock, so a thread that makes it true and then
    // wakes this receiver through waker() is never missed. A channel whose
    // senders have all gone is waited on as an empty one.
    template <class Also>
    bool wait_for(std::chrono::nanoseconds timeout, Also also) {
        if (!state_) {
            std::this_thread::sleep_for(timeout);
            return also();
        }
        return state_->wait_for(timeout, also);
    }

    ReceiverWaker waker() const {
        return ReceiverWaker(state_, [](void* state) { static_cast<detail::ChannelState<T>*>(state)->wake_receivers(); });
    }

    std::size_t len() const { return state_ ? state_->len() : 0; }
    std::optional<std::size_t> capacity() const {
        return state_ ? state_->capacity() : std::optional<std::size_t>(0);
    }
    // True when every sender is gone (queued items may still be waiting).
    bool is_closed() const { return !state_ || state_->all_senders_gone(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> detail::make_channel_ends<T>(std::optional<std::size_t>);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

namespace detail {

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel_ends(std::optional<std::size_t> capacity) {
    auto state = std::make_shared<ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace detail

// capacity 0 makes a rendezvous channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    return detail::make_channel_ends<T>(capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return detail::make_channel_ends<T>(std::nullopt);
}

}  // namespace qorv
