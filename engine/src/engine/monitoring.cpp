#include "engine/monitoring.hpp"

#include "engine/block_arena.hpp"
#include "engine/engine.hpp"
#include "engine/monitor_update.hpp"

namespace qorv::engine {

void reserve_price_updates(std::vector<PriceUpdate>& updates, std::size_t capacity) {
    if (capacity <= updates.capacity()) return;
    std::vector<PriceUpdate> grown;
    grown.reserve(capacity);
    // Before the first touch, so that the copy below already faults whole
    // huge pages.
    advise_huge_pages(grown.data(), grown.capacity() * sizeof(PriceUpdate));
    grown.insert(grown.end(), updates.begin(), updates.end());
    updates.swap(grown);
}

std::uint64_t monitor_elapsed_ms(const Engine& engine) noexcept {
    const auto now = engine.platform->now();
    if (now <= engine.last_monitor_publish) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - engine.last_monitor_publish).count());
}

std::chrono::nanoseconds monitor_update_due_in(const Engine& engine) noexcept {
    using std::chrono::nanoseconds;
    // An interval too long for the clock's count is never reached.
    constexpr std::uint64_t longest_ms = static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000);
    if (engine.monitor_interval_ms > longest_ms) return nanoseconds::max();
    const nanoseconds interval = std::chrono::milliseconds(static_cast<std::int64_t>(engine.monitor_interval_ms));
    const auto now = engine.platform->now();
    const nanoseconds elapsed = now > engine.last_monitor_publish ? now - engine.last_monitor_publish : nanoseconds(0);
    return elapsed >= interval ? nanoseconds(0) : interval - elapsed;
}

void publish_monitor_update(Engine& engine, std::uint64_t now_us) {
    const std::uint64_t elapsed_ms = monitor_elapsed_ms(engine);
    if (elapsed_ms < engine.monitor_interval_ms) return;
    engine.last_monitor_publish = engine.platform->now();
    engine.io->send_monitor_update(build_monitor_update(engine, now_us, elapsed_ms));
}

void force_monitor_update(Engine& engine) {
    const auto now = engine.platform->now();
    const auto since_epoch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A clock that has not yet run one interval cannot go back that far
    // (compared in milliseconds: a huge interval must not overflow).
    if (since_epoch_ms >= 0 && static_cast<std::uint64_t>(since_epoch_ms) >= engine.monitor_interval_ms) {
        engine.last_monitor_publish =
            now - std::chrono::milliseconds(static_cast<std::int64_t>(engine.monitor_interval_ms));
    } else {
        engine.last_monitor_publish = now;
    }
    publish_monitor_update(engine, engine.passive_time_us);
}

}  // namespace qorv::engine
