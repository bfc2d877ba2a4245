#pragma once
// A column of 64-bit values that answers, after any change to one value,
// which is the smallest and which indices hold a value at or below a bound,
// in ascending index order. The scheduler keeps every timer in one: each
// advance then costs the timers that fire, not a scan of every timer.
//
// Layout: a tree of fan-out 8 kept level by level. Level 0 is the column,
// padded with kNever to a multiple of 8; each entry of the next level holds
// the smallest of 8 entries below it, until one entry, the minimum, is left.
// Eight siblings fill one cache line, so a change or a walk down to one leaf
// touches one line per level, and a population of 32,768 has five levels. A
// change walks up only while it changes the minimum of a group.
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
    std::int64_t operator[](std::size_t i) const noexcept { return level_[0][i]; }
    // kNever when the column is empty.
    std::int64_t min() const noexcept { return level_.back()[0]; }

    void set(std::size_t i, std::int64_t value) noexcept {
        level_[0][i] = value;
        for (std::size_t l = 0; l + 1 < level_.size(); ++l) {
            i /= kFan;
            const std::int64_t least = group_min(level_[l], i);
            if (level_[l + 1][i] == least) break;
            level_[l + 1][i] = least;
        }
    }

    // Grows the column to `size` entries; the new ones are kNever.
    void resize(std::size_t size) {
        size_ = std::max(size_, size);
        std::vector<std::int64_t> column(round_up(size_), kNever);
        if (!level_.empty()) std::copy_n(level_[0].begin(), std::min(level_[0].size(), column.size()), column.begin());
        level_.clear();
        level_.push_back(std::move(column));
        while (level_.back().size() > 1) {
            const std::vector<std::int64_t>& below = level_.back();
            const std::size_t groups = below.size() / kFan;
            std::vector<std::int64_t> above(groups == 1 ? 1 : round_up(groups), kNever);
            for (std::size_t g = 0; g < groups; ++g) above[g] = group_min(below, g);
            level_.push_back(std::move(above));
        }
    }

    // Appends every index whose value is at most `bound` (below kNever),
    // ascending: a walk down, left to right, into the groups whose minimum
    // is within the bound.
    template <class Index>
    void collect_at_most(std::int64_t bound, std::vector<Index>& out) const {
        if (min() <= bound) collect_below(level_.size() - 1, 0, bound, out);
    }

private:
    static constexpr std::size_t kFan = 8;

    static std::size_t round_up(std::size_t n) { return std::max<std::size_t>(kFan, (n + kFan - 1) / kFan * kFan); }

    // Bit j set where entry j of the 8 from `group` on is at most `bound`.
    static unsigned marks_at_most(const std::int64_t* group, std::int64_t bound) noexcept;

    static std::int64_t group_min(const std::vector<std::int64_t>& level, std::size_t group) noexcept {
        const std::int64_t* v = level.data() + group * kFan;
        std::int64_t least = v[0];
        for (std::size_t j = 1; j < kFan; ++j) least = std::min(least, v[j]);
        return least;
    }

    // Entry i of level l >= 1 is within the bound: its leaves that are too.
    // The children within the bound are marked in one pass without
    // branches, then visited by their marks.
    template <class Index>
    void collect_below(std::size_t l, std::size_t i, std::int64_t bound, std::vector<Index>& out) const {
        for (unsigned marks = marks_at_most(level_[l - 1].data() + i * kFan, bound); marks != 0; marks &= marks - 1) {
            const std::size_t child = i * kFan + static_cast<std::size_t>(__builtin_ctz(marks));
            if (l == 1) {
                out.push_back(static_cast<Index>(child));
            } else {
                collect_below(l - 1, child, bound, out);
            }
        }
    }

    std::vector<std::vector<std::int64_t>> level_;
    std::size_t size_ = 0;
};

}  // namespace qorv::trader
