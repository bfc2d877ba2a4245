#pragma once
// The call auction: orders collected in a pool during the call phases, the
// indicative clearing price published while collecting, and the uncross that
// matches the whole pool at one price when CallMatch begins and releases what
// is left into the continuous book.
//
// This header does not include the engine's own header (which includes it
// for PoolDepth); the functions below take the Engine by reference.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/matching.hpp"
#include "messages/order_message.hpp"

namespace qorv::engine {

struct Engine;

// Limit demand and supply of the pool at one price (ticks).
struct PoolDepthLevel {
    std::int64_t price = 0;
    std::uint64_t buy_quantity = 0;
    std::uint64_t sell_quantity = 0;
    bool operator==(const PoolDepthLevel&) const = default;
};

// The price that executes the most volume; among equal volumes the lowest
// price. No price when nothing can execute.
struct ClearingPoint {
    std::optional<std::int64_t> price;
    std::uint64_t volume = 0;
    bool operator==(const ClearingPoint&) const = default;
};

// `levels` strictly ascending by price; `total_sell` the sum of their sell
// quantities. Bought volume falls and sold volume rises with the price, so no
// price above the first where supply meets demand can execute more, and
// below it the volume is the supply, greatest where it last grew.
ClearingPoint find_clearing_point(std::span<const PoolDepthLevel> levels, std::uint64_t total_sell) noexcept;

// The pool's limit entries aggregated per price, kept up to date entry by
// entry so that the indicative costs one scan over the distinct prices
// instead of a sort of the whole pool on every order.
class PoolDepth {
public:
    // Counts every entry; only Limit entries add demand or supply.
    void add(const IncomingOrder& entry);
    // Replaces the aggregate with that of `pool` (sort and merge, so a large
    // batch such as a book move costs n log n, not n inserts).
    void rebuild(std::span<const IncomingOrder> pool);
    void clear() noexcept;

    // How many pool entries the aggregate describes; a mismatch with the
    // pool's length means the pool changed behind its back.
    std::size_t entry_count() const noexcept { return entry_count_; }
    std::span<const PoolDepthLevel> levels() const noexcept { return levels_; }
    ClearingPoint clearing_point() const noexcept { return find_clearing_point(levels_, total_sell_); }

private:
    std::vector<PoolDepthLevel> levels_;  // strictly ascending by price
    std::uint64_t total_sell_ = 0;
    std::size_t entry_count_ = 0;
};

// One matched pair of an uncross.
struct AuctionFill {
    std::uint64_t trade_id = 0;
    std::int64_t price = 0;  // ticks
    std::uint64_t buy_order_id = 0;
    std::uint64_t sell_order_id = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t quantity = 0;
    std::uint32_t buy_trader_id = 0;
    std::uint32_t sell_trader_id = 0;
    std::uint16_t stock_id = 0;  // the buy entry's
    bool operator==(const AuctionFill&) const = default;
};

struct UncrossOutcome {
    std::optional<std::int64_t> clearing_price;  // ticks; absent when nothing executed
    std::uint64_t volume = 0;
    std::vector<AuctionFill> fills;
    // What goes to the continuous book afterwards, in order: limit buys,
    // limit sells, then market orders and cancels.
    std::vector<IncomingOrder> release;
};

// The matching of an uncross without its side effects: finds the clearing
// price, pairs buys (highest first) with sells (lowest first) at it, numbers
// the fills from `auction_trade_counter` and lists the rest for release.
UncrossOutcome match_pool(std::vector<IncomingOrder> entries, std::uint64_t& auction_trade_counter,
                          std::uint64_t now);

// Takes one order into the pool under the PoolCollect rule the engine holds
// (a refused cancel becomes a rejection with code 3) and recomputes the
// indicative when the rule publishes it.
void pool_intake(Engine& engine, const SubmitOrder& order, std::uint64_t now);

// Sets the engine's current indicative from the pool.
void compute_indicative(Engine& engine, std::uint64_t now);

// Moves every resting order of the book into the pool, behind the entries
// the pool already holds, and leaves the book empty.
void move_book_into_pool(Engine& engine);

// Matches the whole pool at one clearing price, records the fills, releases
// the rest into the book and, on the wall clock, emits feedback; the pool is
// empty afterwards.
void uncross(Engine& engine, std::uint64_t now);

}  // namespace qorv::engine
