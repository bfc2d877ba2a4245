#include "utility/min_tree.hpp"

namespace qorv::trader {

namespace {

// Built twice, the one the processor can run picked at load time: with AVX2
// the eight comparisons are two vector compares and a mask, without it
// eight scalar ones. A function of this file alone, as compilers name the
// clones of one declared elsewhere differently.
[[gnu::target_clones("avx2", "default")]] unsigned marks_of_eight(const std::int64_t* group,
                                                                   std::int64_t bound) noexcept {
    unsigned marks = 0;
    for (unsigned j = 0; j < 8; ++j) marks |= static_cast<unsigned>(group[j] <= bound) << j;
    return marks;
}

}  // namespace

unsigned MinTree::marks_at_most(const std::int64_t* group, std::int64_t bound) noexcept {
    static_assert(kFan == 8);
    return marks_of_eight(group, bound);
}

}  // namespace qorv::trader
