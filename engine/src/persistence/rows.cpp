/*
 * Turns a snapshot batch back into full level lists, whichever way its rows were recorded. Copying
 * out a row and comparing batches both go through level_lists, so neither needs to know the
 * recording.
 */
#include "persistence/rows.hpp"

namespace qorv::engine {

const BookLevelLists& LobSnapshotBatch::level_lists(BookLevelLists& scratch) const {
    // The result refers either to this batch or to scratch, so both must outlive its use.
    if (!holds_changes()) return levels;
    scratch.clear();
    BookLevels book;
    std::size_t next = 0;
    for (const std::size_t end : change_ends) {
        // book and next carry over between rows. With change_ends {3, 5}, row 0 applies changes 0
        // to 2 and row 1 adds 3 and 4.
        for (; next < end; ++next) book.apply(changes[next]);
        book.append_row(0, scratch.bid_prices, scratch.bid_qtys);
        book.append_row(1, scratch.ask_prices, scratch.ask_qtys);
    }
    return scratch;
}

LobSnapshotRow LobSnapshotBatch::operator[](std::size_t i) const {
    BookLevelLists scratch;
    // A batch of changes is laid out whole for each row asked for, so loops should call
    // level_lists once.
    const BookLevelLists& lists = level_lists(scratch);
    auto copy = [i](const auto& list) {
        const auto values = list.row(i);
        return std::vector<typename decltype(values)::value_type>(values.begin(), values.end());
    };
    return {sequence[i],
            stock_id[i],
            timestamp[i],
            current_rule[i],
            copy(lists.bid_prices),
            copy(lists.bid_qtys),
            copy(lists.ask_prices),
            copy(lists.ask_qtys)};
}

bool LobSnapshotBatch::operator==(const LobSnapshotBatch& other) const {
    if (sequence != other.sequence || stock_id != other.stock_id || timestamp != other.timestamp ||
        current_rule != other.current_rule) {
        return false;
    }
    BookLevelLists mine;
    BookLevelLists theirs;
    return level_lists(mine) == other.level_lists(theirs);
}

}  // namespace qorv::engine
