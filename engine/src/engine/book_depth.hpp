#pragma once
// The whole book as its recorded rows hold it, kept up to date from the
// prices whose levels changed (OrderBook::touches), a few an order, instead
// of walking every level after every order; each catch-up leaves the
// changes it made, which are the recorded row (persistence/book_levels.hpp).
#include <cstdint>
#include <vector>

#include "engine/order_book.hpp"
#include "persistence/book_levels.hpp"

namespace qorv::engine {

class BookDepth {
public:
    // Brings the levels up to date with `book`, leaving the changes made in
    // changes(). The whole book is laid out anew (each side cleared, then
    // every level) when the book did not keep its changes since the last
    // catch-up or is another book than last time. One reader a book: a
    // catch-up takes the book's kept changes.
    void catch_up(OrderBook& book);
    const std::vector<BookLevelChange>& changes() const noexcept { return changes_; }
    const BookLevels& levels() const noexcept { return levels_; }
    // The levels, when they are `book`'s as it is now: caught up with it and
    // nothing changed since. A reader of the best few levels copies them
    // from here instead of walking the book.
    const BookLevels* current_for(const OrderBook& book) const noexcept;

private:
    void record(const BookLevelChange& change);

    BookLevels levels_;
    std::vector<BookLevelChange> changes_;
    std::vector<BookLevelChange> walked_;
    const OrderBook* caught_up_with_ = nullptr;
};

}  // namespace qorv::engine
