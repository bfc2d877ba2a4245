#pragma once
// The three row records the engine fills for the persistence writers. The
// trade record row also serves feedback and subscription documents.
#include <cstdint>
#include <vector>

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
