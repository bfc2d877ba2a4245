#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "common/huge_page_allocator.hpp"

namespace qorv::engine {

// One list column of a batch of book snapshots, the rows' lists end to end:
// row i's list runs from ends[i - 1] (0 for the first row) to ends[i].
template <class T>
struct LevelLists {
    // Tens of megabytes while the book is deep, filled anew for every batch.
    std::vector<T, HugePageAllocator<T>> values;
    std::vector<std::size_t> ends;

    void end_row() { ends.push_back(values.size()); }
    std::span<const T> row(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return {values.data() + begin, ends[i] - begin};
    }
    void clear() noexcept {
        values.clear();
        ends.clear();
    }
    bool operator==(const LevelLists&) const = default;
};

}  // namespace qorv::engine
