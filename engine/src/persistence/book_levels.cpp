#include "persistence/book_levels.hpp"

#include <algorithm>
#include <functional>

namespace qorv::engine {

namespace {

// Where `ticks` is or would go among a side's levels held best last: bids
// rise towards the best (side 0), asks fall (side 1). Nearly every change
// is at or next to the best, so the last few levels are looked at one by one
// from the best down, and only a price below them is searched for.
std::size_t position(const std::vector<std::int64_t>& ticks, std::size_t side, std::int64_t at) noexcept {
    constexpr std::size_t near = 8;
    const std::size_t n = ticks.size();
    const std::size_t stop = n > near ? n - near : 0;
    std::size_t i = n;
    if (side == 0) {
        while (i > stop && ticks[i - 1] >= at) --i;
    } else {
        while (i > stop && ticks[i - 1] <= at) --i;
    }
    if (i > stop || stop == 0) return i;
    const auto end = ticks.begin() + static_cast<std::ptrdiff_t>(stop);
    const auto found = side == 0 ? std::lower_bound(ticks.begin(), end, at)
                                 : std::lower_bound(ticks.begin(), end, at, std::greater<>{});
    return static_cast<std::size_t>(found - ticks.begin());
}

// One side's values best first. A side of a few levels, as in continuous
// trading, is inserted from reverse iterators: making room first, out of
// line, cost more than the copy. A deep side (an auction's) is still copied
// reversed into room made for it in one go.
template <class T, class Allocator>
void append_reversed(std::vector<T, Allocator>& out, const std::vector<T>& held) {
    constexpr std::size_t few = 16;
    if (held.size() <= few) {
        out.insert(out.end(), held.rbegin(), held.rend());
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + held.size());
    std::reverse_copy(held.begin(), held.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

void BookLevels::apply(const BookLevelChange& change) {
    const std::size_t index = change.side & 1;
    Side& side = sides_[index];
    if (change.kind == BookLevelChange::Kind::ClearSide) {
        side.ticks.clear();
        side.prices.clear();
        side.qtys.clear();
        return;
    }
    const std::size_t at = position(side.ticks, index, change.ticks);
    const bool held = at < side.ticks.size() && side.ticks[at] == change.ticks;
    const auto offset = static_cast<std::ptrdiff_t>(at);
    if (change.kind == BookLevelChange::Kind::Remove) {
        if (!held) return;
        side.ticks.erase(side.ticks.begin() + offset);
        side.prices.erase(side.prices.begin() + offset);
        side.qtys.erase(side.qtys.begin() + offset);
    } else if (held) {
        side.prices[at] = change.price;
        side.qtys[at] = change.quantity;
    } else {
        side.ticks.insert(side.ticks.begin() + offset, change.ticks);
        side.prices.insert(side.prices.begin() + offset, change.price);
        side.qtys.insert(side.qtys.begin() + offset, change.quantity);
    }
}

void BookLevels::append_row(std::uint8_t side_index, LevelLists<double>& prices,
                            LevelLists<std::uint32_t>& qtys) const {
    const Side& side = sides_[side_index & 1];
    append_reversed(prices.values, side.prices);
    append_reversed(qtys.values, side.qtys);
    prices.end_row();
    qtys.end_row();
}

void BookLevels::append_image(std::vector<BookLevelChange>& out) const {
    for (std::uint8_t s = 0; s < 2; ++s) {
        const Side& side = sides_[s];
        out.push_back(BookLevelChange{.side = s, .kind = BookLevelChange::Kind::ClearSide});
        // In the order held, each lands at the end: laying out a deep book
        // moves nothing.
        for (std::size_t k = 0; k < side.ticks.size(); ++k) {
            out.push_back(BookLevelChange{.ticks = side.ticks[k], .price = side.prices[k], .quantity = side.qtys[k],
                                          .side = s, .kind = BookLevelChange::Kind::Set});
        }
    }
}

}  // namespace qorv::engine
