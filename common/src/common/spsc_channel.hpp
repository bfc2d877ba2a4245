#pragma once
// A bounded channel between exactly one producer thread and one consumer
// thread, for a road where both sides run flat out on cores of their own
// and a lock shared per item would make each wait for the other.
//
// Layout: the items live in a ring of slots allocated once. The producer
// publishes how many items it has written, the consumer how many it is done
// with; each count sits on cache lines of its own, and each side keeps a
// private copy of the other's count and looks at the shared one only when
// its copy says the ring is full (producer) or empty (consumer). So while
// both keep up, a side writes its own line once per batch and reads the
// other's once per batch, and neither takes a lock.
//
// The producer writes items one at a time and makes them visible in one
// store (`publish`); the consumer reads a run of waiting items in place
// (`peek`) and frees their slots when it is done with them (`consume`).
// Sleeping is left to the cold paths: a producer that finds the ring full
// and a consumer that asks to wait (`recv`, `recv_timeout`, `wait_for`)
// sleep on a condition variable, and the other side takes the lock to wake
// them only when their flag says they sleep.
//
// Ends are move-only: one of each, by construction. A channel is closed for
// the consumer once the producer end is gone and every published item has
// been taken, and for the producer once the consumer end is gone: a push
// then fails at once and the item is dropped. A default-constructed or
// moved-from end behaves as the end of a closed channel.
//
// Items are small plain records, copied into and out of their slots; a slot
// keeps its last item until it is written again.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/channel.hpp"

namespace qorv {

// Inside a spin-wait: tells the processor that this thread is waiting, which
// frees the core's shared resources for its sibling and stops the loop from
// flooding the memory system with reads of a line another core is about to
// write.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Looks at `ready` until it holds (true) or `limit` has passed (false): the
// spin-wait of a thread that expects another thread's write within
// microseconds. A pause between looks, a look at the clock only every few
// dozen looks, and every `slice` the rest of the time slice given up, so
// that a thread the scheduler has put on this core (the writer, perhaps) is
// not kept off it for long.
template <class Ready>
bool spin_until(Ready ready, std::chrono::nanoseconds limit, std::chrono::nanoseconds slice) {
    constexpr int looks_per_clock_read = 32;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point next_yield = start + slice;
    for (;;) {
        for (int look = 0; look < looks_per_clock_read; ++look) {
            if (ready()) return true;
            spin_pause();
        }
        const Clock::time_point now = Clock::now();
        if (now - start >= limit) return false;
        if (now >= next_yield) {
            std::this_thread::yield();
            next_yield = now + slice;
        }
    }
}

template <class T>
class SpscSender;
template <class T>
class SpscReceiver;

namespace detail {

// Two lines, not one: processors fetch lines in adjacent pairs, so counts one
// line apart would still travel together.
inline constexpr std::size_t spsc_line_bytes = 128;

template <class T>
struct SpscState {
    explicit SpscState(std::size_t capacity_items)
        : capacity(std::max<std::size_t>(capacity_items, 1)),
          // A power of two of slots turns a count into a slot with a mask;
          // the bound stays `capacity` items all the same.
          mask(std::bit_ceil(capacity) - 1),
          refill(std::max<std::size_t>(capacity / 16, 1)),
          slots(std::make_unique<T[]>(mask + 1)) {}

    // Read by both sides, written never (the two flags once each).
    const std::size_t capacity;
    const std::uint64_t mask;
    // How much room a full ring must have again before its sleeping
    // producer is woken: one wake-up per refill, not one per item freed.
    const std::size_t refill;
    const std::unique_ptr<T[]> slots;
    std::atomic<bool> producer_gone{false};
    std::atomic<bool> consumer_gone{false};

    // Items made visible to the consumer; written by the producer only.
    alignas(spsc_line_bytes) std::atomic<std::uint64_t> published{0};
    // Items the consumer is done with; written by the consumer only.
    alignas(spsc_line_bytes) std::atomic<std::uint64_t> consumed{0};
    // 0, or the consumed count at which the sleeping producer wants waking.
    alignas(spsc_line_bytes) std::atomic<std::uint64_t> producer_wants{0};
    // Whether the consumer sleeps in recv or recv_timeout.
    alignas(spsc_line_bytes) std::atomic<bool> consumer_sleeps{false};

    std::mutex mutex;
    std::condition_variable room;   // the producer sleeps here
    std::condition_variable items;  // the consumer sleeps here

    // A side that changed its count and then looks at the other's sleep flag
    // (and the other, which raised its flag and then looks at the count)
    // needs a full fence between the store and the load: either it sees the
    // flag or the sleeper sees the count, never neither.
    static void store_then_load_fence() noexcept { std::atomic_thread_fence(std::memory_order_seq_cst); }

    void wake(std::condition_variable& sleeper) {
        // Taking the lock orders the wake-up after the sleeper's last look
        // at the count, which it made holding the lock.
        std::lock_guard lock(mutex);
        sleeper.notify_one();
    }
};

}  // namespace detail

template <class T>
std::pair<SpscSender<T>, SpscReceiver<T>> spsc_channel(std::size_t capacity);

template <class T>
class SpscSender {
    static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                  "items are plain records copied into reused slots");

public:
    SpscSender() = default;
    SpscSender(SpscSender&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)),
          written_(other.written_),
          published_(other.published_),
          room_until_(other.room_until_) {}
    SpscSender& operator=(SpscSender&& other) noexcept {
        SpscSender gone(std::move(*this));
        state_ = std::exchange(other.state_, nullptr);
        written_ = other.written_;
        published_ = other.published_;
        room_until_ = other.room_until_;
        return *this;
    }
    // What was pushed goes out with the end: the consumer still takes it.
    ~SpscSender() {
        if (!state_) return;
        publish();
        std::lock_guard lock(state_->mutex);
        state_->producer_gone.store(true, std::memory_order_release);
        state_->items.notify_all();
    }

    // Writes the item behind the last one pushed; the consumer sees it only
    // after the next publish. While the ring is full this publishes what is
    // pending and waits, asleep, until the consumer has made room. False
    // when the consumer end is gone; the item is then dropped.
    bool push(T item) {
        if (!state_ || state_->consumer_gone.load(std::memory_order_acquire)) return false;
        if (written_ == room_until_ && !wait_for_room()) return false;
        state_->slots[written_ & state_->mask] = item;
        ++written_;
        return true;
    }

    // Makes every pushed item visible to the consumer in one store.
    void publish() {
        if (!state_ || written_ == published_) return;
        published_ = written_;
        state_->published.store(written_, std::memory_order_release);
        state_->store_then_load_fence();
        if (state_->consumer_sleeps.load(std::memory_order_relaxed)) state_->wake(state_->items);
    }

    // push, then publish.
    bool send(T item) {
        if (!push(item)) return false;
        publish();
        return true;
    }

    // Items pushed and not yet published.
    std::size_t unpublished() const noexcept { return static_cast<std::size_t>(written_ - published_); }
    std::size_t capacity() const noexcept { return state_ ? state_->capacity : 0; }
    // True when the consumer end is gone.
    bool is_closed() const noexcept { return !state_ || state_->consumer_gone.load(std::memory_order_acquire); }

private:
    friend std::pair<SpscSender<T>, SpscReceiver<T>> spsc_channel<T>(std::size_t);
    explicit SpscSender(std::shared_ptr<detail::SpscState<T>> state)
        : state_(std::move(state)), room_until_(state_->capacity) {}

    bool wait_for_room() {
        detail::SpscState<T>& s = *state_;
        room_until_ = s.consumed.load(std::memory_order_acquire) + s.capacity;
        if (written_ < room_until_) return true;
        // The consumer can only make room from items it can see.
        publish();
        std::unique_lock lock(s.mutex);
        const std::uint64_t wanted = written_ + s.refill - s.capacity;
        s.producer_wants.store(wanted, std::memory_order_relaxed);
        s.store_then_load_fence();
        s.room.wait(lock, [&] {
            return s.consumed.load(std::memory_order_acquire) >= wanted ||
                   s.consumer_gone.load(std::memory_order_acquire);
        });
        s.producer_wants.store(0, std::memory_order_relaxed);
        room_until_ = s.consumed.load(std::memory_order_acquire) + s.capacity;
        return !s.consumer_gone.load(std::memory_order_acquire);
    }

    std::shared_ptr<detail::SpscState<T>> state_;
    std::uint64_t written_ = 0;
    std::uint64_t published_ = 0;
    // written_ may grow to this without a look at the consumer's count.
    std::uint64_t room_until_ = 0;
};

template <class T>
class SpscReceiver {
public:
    SpscReceiver() = default;
    SpscReceiver(SpscReceiver&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), consumed_(other.consumed_), visible_(other.visible_) {}
    SpscReceiver& operator=(SpscReceiver&& other) noexcept {
        SpscReceiver gone(std::move(*this));
        state_ = std::exchange(other.state_, nullptr);
        consumed_ = other.consumed_;
        visible_ = other.visible_;
        return *this;
    }
    // Wakes a producer that waits for room: its pushes fail from now on.
    ~SpscReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->consumer_gone.store(true, std::memory_order_release);
        state_->room.notify_all();
    }

    // The oldest waiting items, at most `max`, read in place: a run that
    // ends where the slots wrap around, so a later peek may give more. They
    // stay put and count as waiting until consumed; peeking again gives the
    // same items first.
    std::span<T> peek(std::size_t max) {
        if (!state_ || max == 0 || !has_waiting()) return {};
        const std::uint64_t at = consumed_ & state_->mask;
        const std::uint64_t run = std::min<std::uint64_t>(visible_ - consumed_, state_->mask + 1 - at);
        return {&state_->slots[at], static_cast<std::size_t>(std::min<std::uint64_t>(run, max))};
    }

    // Frees the slots of the oldest `n` items (no more than peek gave) for
    // the producer; wakes it when it sleeps and the room it wants is there.
    void consume(std::size_t n) {
        if (!state_ || n == 0) return;
        consumed_ += n;
        state_->consumed.store(consumed_, std::memory_order_release);
        state_->store_then_load_fence();
        const std::uint64_t wanted = state_->producer_wants.load(std::memory_order_relaxed);
        if (wanted != 0 && consumed_ >= wanted) state_->wake(state_->room);
    }

    // Whether more than `beyond` items wait (a consumer holding peeked items
    // asks about the ones after them): the cheap look of a spin-wait, which
    // reads the producer's count only when the items seen before do not
    // answer it.
    bool has_waiting(std::size_t beyond = 0) {
        if (visible_ - consumed_ > beyond) return true;
        if (!state_) return false;
        visible_ = state_->published.load(std::memory_order_acquire);
        return visible_ - consumed_ > beyond;
    }

    std::optional<T> try_recv() {
        const std::span<T> next = peek(1);
        if (next.empty()) return std::nullopt;
        T item = next[0];
        consume(1);
        return item;
    }

    // Waits, asleep, for an item; nothing once the producer is gone and
    // every item taken.
    std::optional<T> recv() { return recv_timeout(std::chrono::nanoseconds::max()).item; }

    RecvTimeoutResult<T> recv_timeout(std::chrono::nanoseconds timeout) {
        if (!has_waiting() && state_ && !producer_done()) {
            detail::SpscState<T>& s = *state_;
            std::unique_lock lock(s.mutex);
            s.consumer_sleeps.store(true, std::memory_order_relaxed);
            s.store_then_load_fence();
            // Checked once more after the deadline, so that an item published
            // while this side counted as sleeping is never missed.
            s.items.wait_until(lock, detail::deadline_after(timeout), [&] { return has_waiting() || producer_done(); });
            s.consumer_sleeps.store(false, std::memory_order_relaxed);
        }
        if (std::optional<T> item = try_recv()) return {RecvTimeoutStatus::Ok, item};
        return {is_closed() ? RecvTimeoutStatus::Disconnected : RecvTimeoutStatus::Timeout, std::nullopt};
    }

    // Waits, asleep, until an item is published or `also()` holds, at most
    // `timeout`; takes nothing. True when either holds. `also` is looked at
    // under the channel's lock once this side counts as sleeping, so a
    // thread that makes it true and then wakes this side through waker() is
    // never missed. A producer that has gone brings nothing more: such a
    // channel is waited on as an empty one.
    template <class Also>
    bool wait_for(std::chrono::nanoseconds timeout, Also also) {
        if (has_waiting() || also()) return true;
        if (!state_) {
            std::this_thread::sleep_for(timeout);
            return also();
        }
        detail::SpscState<T>& s = *state_;
        std::unique_lock lock(s.mutex);
        s.consumer_sleeps.store(true, std::memory_order_relaxed);
        s.store_then_load_fence();
        const bool woken =
            s.items.wait_until(lock, detail::deadline_after(timeout), [&] { return has_waiting() || also(); });
        s.consumer_sleeps.store(false, std::memory_order_relaxed);
        return woken;
    }

    // For threads other than the producer that change what the `also` of
    // wait_for reads.
    ReceiverWaker waker() const {
        return ReceiverWaker(state_, [](void* state) {
            auto& s = *static_cast<detail::SpscState<T>*>(state);
            s.wake(s.items);
        });
    }

    // Items published and not yet consumed (peeked ones included).
    std::size_t len() {
        if (!state_) return 0;
        visible_ = state_->published.load(std::memory_order_acquire);
        return static_cast<std::size_t>(visible_ - consumed_);
    }
    std::size_t capacity() const noexcept { return state_ ? state_->capacity : 0; }
    // True when the producer end is gone (published items may still wait).
    bool is_closed() const noexcept { return !state_ || state_->producer_gone.load(std::memory_order_acquire); }

private:
    friend std::pair<SpscSender<T>, SpscReceiver<T>> spsc_channel<T>(std::size_t);
    explicit SpscReceiver(std::shared_ptr<detail::SpscState<T>> state) : state_(std::move(state)) {}

    // The producer is gone and its last publish has been seen: it published
    // before it said it was gone.
    bool producer_done() { return is_closed() && !has_waiting(); }

    std::shared_ptr<detail::SpscState<T>> state_;
    std::uint64_t consumed_ = 0;
    // The producer's published count as last read.
    std::uint64_t visible_ = 0;
};

// A channel of `capacity` items (at least 1).
template <class T>
std::pair<SpscSender<T>, SpscReceiver<T>> spsc_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::SpscState<T>>(capacity);
    return {SpscSender<T>(state), SpscReceiver<T>(state)};
}

}  // namespace qorv
