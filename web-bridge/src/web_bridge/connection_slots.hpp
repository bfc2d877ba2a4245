#pragma once
// The bound on a bridge's open connections, HTTP and WebSocket alike. Every
// connection holds a descriptor and some memory; without a bound one local
// host holding thousands of slow connections takes every descriptor of the
// process, and honest requests wait until the slow ones time out.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace qorv::web_bridge {

inline constexpr std::size_t k_max_connections = 512;

// One connection's place, given back when the connection (its HTTP task, or
// the WebSocket session it became) ends.
class ConnectionSlot {
public:
    ConnectionSlot(ConnectionSlot&&) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (open_) open_->fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    friend class ConnectionSlots;
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
    std::shared_ptr<std::atomic<std::size_t>> open_;
};

// Copies share one count.
class ConnectionSlots {
public:
    explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}

    // Nothing when every place is taken.
    std::optional<ConnectionSlot> try_take() const {
        std::size_t n = open_->load(std::memory_order_acquire);
        do {
            if (n >= capacity_) return std::nullopt;
        } while (!open_->compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
        return ConnectionSlot(open_);
    }

    std::size_t open() const { return open_->load(std::memory_order_acquire); }
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace qorv::web_bridge
