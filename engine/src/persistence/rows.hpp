#pragma once
// The three row records the engine fills for the persistence writers. The
// trade record row also serves feedback and subscription documents.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "persistence/book_levels.hpp"

namespace qorv::engine {

struct TradeIntentRow {
    std::uint64_t sequence = 0;
    std::uint64_t order_id = 0;
    std::uint32_t trader_id = 0;
    std::uint16_t stock_id = 0;
    std::uint8_t side = 0;             // 0 Buy, 1 Sell
    std::uint8_t market_limit = 0;     // 1 market order, 0 otherwise
    std::uint8_t order_type_code = 0;  // 1 cancel, 0 otherwise
    double price = 0.0;                // 0.0 for market orders and cancels
    std::uint32_t quantity = 0;
    std::uint64_t timestamp = 0;       // engine microseconds
    std::uint8_t current_rule = 0;     // Continuous 0, PoolCollect 1, PoolMatch 2, Reject 3
    bool operator==(const TradeIntentRow&) const = default;
};

// One whole-book picture: every level of both sides, best first.
struct LobSnapshotRow {
    std::uint64_t sequence = 0;
    std::uint16_t stock_id = 0;
    std::uint64_t timestamp = 0;
    std::uint8_t current_rule = 0;
    std::vector<double> bid_prices;
    std::vector<std::uint32_t> bid_qtys;  // level totals clamped to 4294967295
    std::vector<double> ask_prices;
    std::vector<std::uint32_t> ask_qtys;
    bool operator==(const LobSnapshotRow&) const = default;
};

// A batch of book snapshots, held as the file's columns. A snapshot is the
// whole book, hundreds of levels a side at an auction, after every order.
// The engine records a row as the changes to the book since the row before
// it, the batch's first row as the whole book, so that a batch stands alone
// (one dropped on overflow leaves the next whole); the writer lays the
// levels out again (level_lists). Rows pushed whole keep their lists as they
// are. A batch holds rows of one kind. With no vectors of its own per row, a
// batch back from its writer keeps its capacity, and recording a row
// allocates nothing once the batches in turn have grown.
struct LobSnapshotBatch {
    std::vector<std::uint64_t> sequence;
    std::vector<std::uint16_t> stock_id;
    std::vector<std::uint64_t> timestamp;
    std::vector<std::uint8_t> current_rule;
    // Rows pushed whole.
    BookLevelLists levels;
    // Rows recorded as changes: row i's are changes[change_ends[i - 1]] (from
    // 0 for the first row) up to changes[change_ends[i]].
    std::vector<BookLevelChange> changes;
    std::vector<std::size_t> change_ends;

    LobSnapshotBatch() = default;
    LobSnapshotBatch(std::initializer_list<LobSnapshotRow> rows) {
        for (const LobSnapshotRow& row : rows) push_back(row);
    }

    std::size_t size() const noexcept { return sequence.size(); }
    bool empty() const noexcept { return sequence.empty(); }
    bool holds_changes() const noexcept { return !change_ends.empty(); }
    // Keeps every column's capacity.
    void clear() noexcept;
    void push_back(const LobSnapshotRow& row);
    // The level lists of every row: those of rows pushed whole, or those laid
    // out from the changes into `scratch`.
    const BookLevelLists& level_lists(BookLevelLists& scratch) const;
    // A copy of row i.
    LobSnapshotRow operator[](std::size_t i) const;
    // The same rows, however recorded.
    bool operator==(const LobSnapshotBatch& other) const;
};

inline void LobSnapshotBatch::clear() noexcept {
    sequence.clear();
    stock_id.clear();
    timestamp.clear();
    current_rule.clear();
    levels.clear();
    changes.clear();
    change_ends.clear();
}

inline void LobSnapshotBatch::push_back(const LobSnapshotRow& row) {
    sequence.push_back(row.sequence);
    stock_id.push_back(row.stock_id);
    timestamp.push_back(row.timestamp);
    current_rule.push_back(row.current_rule);
    auto add = [](auto& lists, const auto& values) {
        lists.values.insert(lists.values.end(), values.begin(), values.end());
        lists.end_row();
    };
    add(levels.bid_prices, row.bid_prices);
    add(levels.bid_qtys, row.bid_qtys);
    add(levels.ask_prices, row.ask_prices);
    add(levels.ask_qtys, row.ask_qtys);
}

// Result codes: 1, 2, 3 trades (limit, market sell, market buy);
// -1/-2 cancelled sell/buy, -5/-6 failed cancel sell/buy, -9/-10 failed
// market sell/buy.
struct TradeRecordRow {
    std::uint64_t sequence = 0;
    std::uint64_t trade_id = 0;
    std::uint16_t stock_id = 0;
    double price = 0.0;
    std::uint32_t quantity = 0;
    std::uint32_t buyer_id = 0;
    std::uint32_t seller_id = 0;
    std::uint64_t buyer_order_id = 0;
    std::uint64_t seller_order_id = 0;
    std::uint8_t aggressor_side = 0;  // 0 Buy, 1 Sell
    std::int8_t result_code = 0;
    std::uint64_t timestamp = 0;
    bool operator==(const TradeRecordRow&) const = default;
};

}  // namespace qorv::engine
