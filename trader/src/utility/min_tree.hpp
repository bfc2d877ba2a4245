#pragma once
// A column of 64-bit values that answers, after any change to one value,
// which is the smallest and which indices hold a value at or below a bound,
// in ascending index order. The scheduler keeps every timer in one: each
// advance then costs the timers that fire, not a scan of every timer.
//
// Layout: an implicit binary tree in one array. The leaves, from index
// `leaves_` on, hold the column (padded with kNever up to a power of two);
// every inner node i holds the smaller of its children 2i and 2i + 1, so
// node 1 holds the minimum. A change walks up from its leaf only while it
// changes the minimum of a subtree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qorv::trader {

class MinTree {
public:
    // The value of an entry that never comes due; no bound reaches it.
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    explicit MinTree(std::size_t size = 0) { resize(size); }

    std::size_t size() const noexcept { return size_; }
    std::int64_t operator[](std::size_t i) const noexcept { return node_[leaves_ + i]; }
    // kNever when the column is empty.
    std::int64_t min() const noexcept { return node_[1]; }

    void set(std::size_t i, std::int64_t value) noexcept {
        std::size_t n = leaves_ + i;
        node_[n] = value;
        for (n >>= 1; n != 0; n >>= 1) {
            const std::int64_t least = std::min(node_[2 * n], node_[2 * n + 1]);
            if (node_[n] == least) break;
            node_[n] = least;
        }
    }

    // Grows the column to `size` entries; the new ones are kNever.
    void resize(std::size_t size) {
        std::size_t leaves = 1;
        while (leaves < size) leaves *= 2;
        if (node_.empty() || leaves > leaves_) {
            std::vector<std::int64_t> grown(2 * leaves, kNever);
            for (std::size_t i = 0; i < size_; ++i) grown[leaves + i] = node_[leaves_ + i];
            node_ = std::move(grown);
            leaves_ = leaves;
            for (std::size_t n = leaves_ - 1; n != 0; --n) node_[n] = std::min(node_[2 * n], node_[2 * n + 1]);
        }
        size_ = std::max(size_, size);
    }

    // Appends every index whose value is at most `bound` (below kNever),
    // ascending: a depth-first walk, left child first, into the subtrees
    // whose minimum is within the bound.
    template <class Index>
    void collect_at_most(std::int64_t bound, std::vector<Index>& out) const {
        std::size_t n = 1;
        for (;;) {
            if (node_[n] <= bound) {
                if (n < leaves_) {
                    n *= 2;
                    continue;
                }
                out.push_back(static_cast<Index>(n - leaves_));
            }
            // Up out of every subtree whose right half is done, then on to
            // the right sibling; past the root the walk is over.
            while ((n & 1) != 0) n >>= 1;
            if (n == 0) return;
            ++n;
        }
    }

private:
    std::vector<std::int64_t> node_;
    std::size_t leaves_ = 1;
    std::size_t size_ = 0;
};

}  // namespace qorv::trader
