#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/huge_page_allocator.hpp"

namespace qorv::engine {

// One list column of a batch of book snapshots, the rows' lists end to end:
// row i's list runs from offsets[i] to offsets[i + 1]. The offsets are kept
// as the file's list column takes them (a 0, then where each row's list
// ends), so that a batch goes to the file without a pass to convert them;
// the writer refuses a batch whose values outgrow them.
template <class T>
struct LevelLists {
    // Tens of megabytes while the book is deep, filled anew for every batch.
    std::vector<T, HugePageAllocator<T>> values;
    std::vector<std::int32_t> offsets{0};

    void end_row() { offsets.push_back(static_cast<std::int32_t>(values.size())); }
    std::span<const T> row(std::size_t i) const {
        const auto begin = static_cast<std::size_t>(offsets[i]);
        return {values.data() + begin, static_cast<std::size_t>(offsets[i + 1]) - begin};
    }
    // The leading 0 stays (or comes back, in a list moved from).
    void clear() noexcept {
        values.clear();
        offsets.resize(1);
    }
    bool operator==(const LevelLists&) const = default;
};

}  // namespace qorv::engine
