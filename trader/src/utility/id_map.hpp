#pragma once
// A hash map from integer ids to small values, for the tables the decision
// step and the scheduler touch on every event: pending orders, order
// records, fill beliefs, order slots.
//
// Open addressing with linear probing in one flat array, deletion by
// shifting the following run back (no tombstones), so lookups stay short
// and an insert allocates only when the table doubles. Each slot carries its
// in-use mark beside its key, so a probe reads one cache line, not two.
// A table that empties out shrinks again: the orders a call auction
// collects by the ten thousand are answered at its match, and the handful
// live in continuous trading would otherwise lie scattered over a table
// sized for all of them, a cache miss each.
// Keys are the simulation's own ids, never outside input, so a fixed mixing
// function serves. Iteration order is that of the slots: arbitrary, as
// nothing may depend on it.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qorv::trader {

template <class V>
class IdMap {
public:
    using Key = std::uint64_t;

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return slots_.size(); }
    bool empty() const noexcept { return size_ == 0; }

    V* find(Key key) noexcept { return const_cast<V*>(std::as_const(*this).find(key)); }
    const V* find(Key key) const noexcept {
        if (size_ == 0) return nullptr;
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            if (!slots_[i].used) return nullptr;
            if (slots_[i].key == key) return &slots_[i].value;
        }
    }
    bool contains(Key key) const noexcept { return find(key) != nullptr; }

    V& at(Key key) {
        if (V* v = find(key)) return *v;
        throw std::out_of_range("IdMap::at");
    }
    const V& at(Key key) const {
        if (const V* v = find(key)) return *v;
        throw std::out_of_range("IdMap::at");
    }

    // The value under `key`, inserting `value` when the key is new.
    std::pair<V*, bool> try_emplace(Key key, V value) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        std::size_t i = home(key);
        for (; slots_[i].used; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return {&slots_[i].value, false};
        }
        slots_[i] = {key, std::move(value), true};
        ++size_;
        return {&slots_[i].value, true};
    }

    void insert_or_assign(Key key, V value) {
        auto [slot, inserted] = try_emplace(key, value);
        if (!inserted) *slot = std::move(value);
    }

    // Erasing may shrink the table, which moves every entry.
    bool erase(Key key) {
        if (size_ == 0) return false;
        std::size_t i = home(key);
        for (;; i = (i + 1) & mask_) {
            if (!slots_[i].used) return false;
            if (slots_[i].key == key) break;
        }
        // Shift back every later entry of the run whose home lies at or
        // before the hole, so no probe ever meets a gap it should pass.
        for (std::size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
            if (((j - home(slots_[j].key)) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = std::move(slots_[j]);
                i = j;
            }
        }
        slots_[i].used = false;
        --size_;
        // Under a sixteenth full, back to a quarter full: far from both
        // limits, so a table whose size swings does not rebuild every time.
        if (slots_.size() > kSmallest && size_ * 16 < slots_.size()) {
            rebuild(std::max(kSmallest, std::bit_ceil(size_ * 4)));
        }
        return true;
    }

    void clear() noexcept {
        for (Slot& slot : slots_) slot.used = false;
        size_ = 0;
    }

    // Calls f(key, value) for every entry.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& slot : slots_) {
            if (slot.used) f(slot.key, slot.value);
        }
    }

private:
    std::size_t home(Key key) const noexcept {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return static_cast<std::size_t>(key) & mask_;
    }

    static constexpr std::size_t kSmallest = 16;

    void grow() { rebuild(slots_.empty() ? kSmallest : slots_.size() * 2); }

    void rebuild(std::size_t capacity) {
        std::vector<Slot> old_slots = std::move(slots_);
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        size_ = 0;
        for (Slot& slot : old_slots) {
            if (slot.used) try_emplace(slot.key, std::move(slot.value));
        }
    }

    struct Slot {
        Key key = 0;
        V value{};
        bool used = false;
    };

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
};

}  // namespace qorv::trader
