#pragma once
// The whole book as a recorded snapshot row holds it: every level of each
// side, best first, as prices and clamped totals. Kept up to date from the
// prices whose levels changed (OrderBook::touches), a few an order, instead
// of walking the book after every order: a row is then two copies of flat
// arrays, where the walk visited a hundred scattered level records and
// divided every price by the scale.
#include <array>
#include <cstdint>
#include <vector>

#include "engine/order_book.hpp"
#include "persistence/rows.hpp"

namespace qorv::engine {

class BookDepth {
public:
    // Brings the copy up to date with `book`; walks the whole book instead
    // when the book did not keep its changes since the last catch-up or is
    // another book than last time.
    void catch_up(OrderBook& book);
    // Appends one side's levels as the next row of each list, best first.
    void append_row(Side side, LevelLists<double>& prices, LevelLists<std::uint32_t>& qtys) const;

private:
    // Best last: most changes are near the best, and an insertion or removal
    // there moves few entries.
    struct Levels {
        std::vector<std::int64_t> ticks;
        std::vector<double> prices;
        std::vector<std::uint32_t> qtys;  // totals clamped to 4294967295
    };

    void rebuild(const OrderBook& book);
    void apply(const OrderBook& book, Side side, std::int64_t price);

    std::array<Levels, 2> sides_;  // indexed by Side
    const OrderBook* caught_up_with_ = nullptr;
};

}  // namespace qorv::engine
