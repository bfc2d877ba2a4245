#pragma once
// A recorded book row told as what changed since the row before it: the
// engine hands its book-snapshot rows to their writer this way, a few
// changes an order, and the writer lays the whole book out again, row after
// row, from the levels it keeps. Copying every level of a deep book into the
// batch after every order was a tenth of the engine's time, most of it in
// the page faults of batches growing to tens of megabytes.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "persistence/level_lists.hpp"

namespace qorv::engine {

// One level of one side (0 bids, 1 asks) set to a total or gone, or the
// side emptied, which the changes after it in the row fill again.
struct BookLevelChange {
    enum class Kind : std::uint8_t { Set, Remove, ClearSide };
    std::int64_t ticks = 0;  // orders the side's levels: one level a tick count
    double price = 0.0;
    std::uint32_t quantity = 0;  // the level's total, clamped to 4294967295
    std::uint8_t side = 0;
    Kind kind = Kind::Set;
    bool operator==(const BookLevelChange&) const = default;
};

// Both sides' levels ordered best last (bids rising, asks falling by tick
// count): most changes are near the best, and an insertion or removal there
// moves few entries.
class BookLevels {
public:
    void apply(const BookLevelChange& change);
    // Appends one side's levels as the next row of each list, best first.
    void append_row(std::uint8_t side, LevelLists<double>& prices, LevelLists<std::uint32_t>& qtys) const;
    // Appends the changes that lay out these levels from an empty book.
    void append_image(std::vector<BookLevelChange>& out) const;
    // One side's levels, best last; quantities as BookLevelChange holds them.
    std::span<const double> prices(std::uint8_t side) const noexcept { return sides_[side & 1].prices; }
    std::span<const std::uint32_t> quantities(std::uint8_t side) const noexcept { return sides_[side & 1].qtys; }

private:
    struct Side {
        std::vector<std::int64_t> ticks;
        std::vector<double> prices;
        std::vector<std::uint32_t> qtys;
    };
    std::array<Side, 2> sides_;
};

// The four level lists of a batch of book snapshots.
struct BookLevelLists {
    LevelLists<double> bid_prices;
    LevelLists<std::uint32_t> bid_qtys;
    LevelLists<double> ask_prices;
    LevelLists<std::uint32_t> ask_qtys;

    void clear() noexcept {
        bid_prices.clear();
        bid_qtys.clear();
        ask_prices.clear();
        ask_qtys.clear();
    }
    bool operator==(const BookLevelLists&) const = default;
};

}  // namespace qorv::engine
