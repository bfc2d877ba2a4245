#pragma once
// The engine's one limit order book: resting limit orders of both sides in
// price levels, strict arrival order inside a level, an index from order id
// to the exact resting order, the engine-wide order sequence counter and the
// price scale.
//
// Layout, chosen for the matching hot path:
// - every resting order lives in a pooled node of 48 bytes; a level is an
//   intrusive doubly linked queue of nodes, so popping the front, appending
//   and cancelling by id are all constant time and allocate nothing once the
//   pool has grown. Levels are pooled records too, and a node names its
//   level's record, so a cancel reaches its level without a price lookup.
//   Both pools grow by fixed-size segments that never move, so growth never
//   copies: a book of tens of millions of orders must not stop matching for
//   seconds while it grows;
// - each side keeps its levels in a flat array window of level handles over
//   a range of ticks with a two-level occupancy bitmap (best level and
//   next-best level found by bit scans); prices outside the window (extremes,
//   far outliers) live in an ordered map beside it, so any signed 64-bit tick
//   count is accepted;
// - the order id index is an open-addressing hash table of 64-byte buckets,
//   each holding seven (hash tag, node) slots and the count of entries that
//   overflowed past it, so that one id costs one cache line: the id itself
//   is not stored, the node holds it, and a tag match is confirmed there. A
//   few consecutive ids share a 4 KB page of buckets, each id in a bucket of
//   its own, so that a sender numbering its orders in sequence needs a new
//   address translation only every few orders; so do ids that differ only
//   in the low bits of a sender number packed from bit 48 up, which arrive
//   one after another from neighbouring senders. The
//   table is split into parts of bounded size chosen by the leading bits of
//   the tag (a directory over the parts, extendible hashing), so growth
//   rehashes one part, never the whole index;
// - the look-ahead hints start loading what an order some places ahead will
//   touch, so that a caller holding a batch of orders overlaps their cache
//   misses.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/block_arena.hpp"
#include "messages/order_message.hpp"

namespace qorv::engine {

struct IncomingOrder;
struct MatchEvent;
struct MatchingState;

// Price (price units) to ticks: price × scale, rounded half away from zero,
// saturated to the signed 64-bit range; NaN gives 0. Inline: every limit
// order is converted on its way in, and again by the look-ahead.
inline std::int64_t price_to_ticks(double price, std::uint32_t scale) noexcept;
// The conversion of a scaled price of 2^52 or more in magnitude, or NaN.
std::int64_t large_scaled_price_to_ticks(double scaled) noexcept;

// Ticks to price units. A scale of 0 yields an infinite or NaN price.
// Inline: every level of a recorded book row and of a feedback message,
// and every trade, is converted on the way out.
inline double ticks_to_price(std::int64_t ticks, std::uint32_t scale) noexcept {
    return static_cast<double>(ticks) / static_cast<double>(scale);
}

struct RestingOrder {
    std::uint64_t order_id = 0;
    std::uint64_t timestamp = 0;  // engine time (µs) at which it was processed
    std::uint64_t sequence = 0;
    std::uint32_t trader_id = 0;
    std::uint32_t quantity = 0;  // remaining

    bool operator==(const RestingOrder&) const = default;
};

struct LobSnapshot {
    std::uint16_t stock_id = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::vector<double> bid_prices;  // best (highest) first
    std::vector<std::uint64_t> bid_qtys;
    std::vector<double> ask_prices;  // best (lowest) first
    std::vector<std::uint64_t> ask_qtys;

    bool operator==(const LobSnapshot&) const = default;
};

// One price level. The queue is a chain of nodes in the book's node pool:
// walk it with `OrderBook::queue(level)`. An existing level always holds at
// least one order.
struct PriceLevel {
    std::uint64_t total_quantity = 0;  // sum of the remaining quantities
    std::int64_t price = 0;            // ticks
    std::uint32_t head = 0;            // oldest order (matched first)
    std::uint32_t tail = 0;            // newest order
    std::uint32_t order_count = 0;     // 0 only for a free level record
};

// The prices whose level totals changed since a reader of the whole book
// last caught up (BookDepth), so that it need not walk every level after
// every order. Noted only while a reader keeps up: the first look, a
// cleared book, a copied book or more changes than kept all leave the
// reader to walk the book once more and start again.
class LevelTouches {
public:
    struct Touch {
        std::int64_t price = 0;  // ticks
        Side side = Side::Buy;
    };
    // More changes than a few passes of orders make mean nobody is
    // catching up; the list stops growing there.
    static constexpr std::size_t max_kept = 4096;

    LevelTouches() = default;
    // A book copied or moved in starts unkept: whoever caught up with it
    // caught up with another book.
    LevelTouches(const LevelTouches&) noexcept {}
    LevelTouches(LevelTouches&&) noexcept {}
    LevelTouches& operator=(const LevelTouches&) noexcept {
        forget();
        return *this;
    }
    LevelTouches& operator=(LevelTouches&&) noexcept {
        forget();
        return *this;
    }

    void note(Side side, std::int64_t price) {
        if (!kept_) return;
        if (list_.size() == max_kept) {
            forget();
            return;
        }
        list_.push_back(Touch{price, side});
    }
    // Whether the changes since the reader caught up are all in list().
    bool kept() const noexcept { return kept_; }
    const std::vector<Touch>& list() const noexcept { return list_; }
    // The reader has caught up with the book as it is.
    void caught_up() noexcept {
        list_.clear();
        kept_ = true;
    }
    void forget() noexcept {
        list_.clear();
        kept_ = false;
    }

private:
    std::vector<Touch> list_;
    bool kept_ = false;
};

class OrderBook {
public:
    static constexpr std::uint32_t no_node = 0xFFFF'FFFFu;

    // Forward range over one level's resting orders, oldest first.
    class QueueView {
    public:
        class iterator {
        public:
            using value_type = RestingOrder;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            const RestingOrder& operator*() const { return book_->nodes_[node_].order; }
            const RestingOrder* operator->() const { return &**this; }
            iterator& operator++() {
                node_ = book_->nodes_[node_].next;
                return *this;
            }
            iterator operator++(int) {
                iterator old = *this;
                ++*this;
                return old;
            }
            bool operator==(const iterator& other) const { return node_ == other.node_; }

        private:
            friend class QueueView;
            iterator(const OrderBook* book, std::uint32_t node) : book_(book), node_(node) {}
            const OrderBook* book_ = nullptr;
            std::uint32_t node_ = no_node;
        };
        iterator begin() const { return {book_, head_}; }
        iterator end() const { return {book_, no_node}; }

    private:
        friend class OrderBook;
        QueueView(const OrderBook* book, std::uint32_t head) : book_(book), head_(head) {}
        const OrderBook* book_;
        std::uint32_t head_;
    };

    explicit OrderBook(std::uint32_t price_scale = 1, std::uint16_t stock_id = 0);

    // The engine's order sequence counter: the run loop and the control
    // handler add 1 for every order they hand on; the book never changes it,
    // not even on clear().
    std::uint64_t sequence = 0;
    std::uint32_t price_scale = 1;  // ticks per price unit
    std::uint16_t stock_id = 0;

    // --- continuous matching (defined in matching.cpp) -------------------
    // Applies one order under price-time priority and appends its events to
    // `events` in the order they happened (the caller clears the vector; it
    // is reused so that a pass allocates nothing).
    void apply_order(MatchingState& state, const IncomingOrder& order, std::vector<MatchEvent>& events);
    // The limit/market part of apply_order; `limit` is present for a limit
    // order and absent for a market order.
    void match_order(MatchingState& state, const IncomingOrder& order, std::optional<std::int64_t> limit,
                     std::vector<MatchEvent>& events);
    // The call auction's book move: appends every resting order to `pool` as
    // a Limit IncomingOrder at its level's price (bids from the best level
    // down, then asks from the best level up, each level in arrival order,
    // with the book's stock_id) and leaves the book empty. `sequence` stays.
    void move_orders_into(std::vector<IncomingOrder>& pool);

    // --- look-ahead ----------------------------------------------------------
    // Hints that change nothing: they start loading what an order coming up
    // will touch, so that a caller holding the next orders overlaps their
    // cache misses with the work on the orders before them. Most of an
    // order's misses depend on one another (the index names the node, the
    // node names its neighbours), so each order is shown three times as its
    // turn nears, each step reading what the one before loaded:
    //   far, lookahead_far orders ahead: the index bucket of its id (a
    //     cancel: of its target) and the window slot of its limit price;
    //   near, lookahead_near ahead: the order a cancel will remove, the
    //     front order of the opposite side that a crossing order will meet,
    //     or the level record of a limit order that will rest;
    //   close, lookahead_close ahead: the queue neighbours a cancel will
    //     relink, the index bucket and successor of that front order, or
    //     the level's tail that a resting order will link to.
    // A hint for an order that is withdrawn, or that the orders before it
    // make stale, costs only its time.
    struct Preview {
        std::uint64_t order_id = 0;  // a cancel's target
        std::int64_t price = 0;      // ticks; a limit order's only
        Side side = Side::Buy;
        bool is_cancel = false;
        bool is_limit = false;
    };
    static constexpr std::size_t lookahead_far = 8;
    static constexpr std::size_t lookahead_near = 4;
    static constexpr std::size_t lookahead_close = 2;
    // Whether the hints can gain anything: a book this small stays in the
    // caches, where hints only cost their time.
    bool lookahead_pays() const noexcept { return live_orders_ >= lookahead_min_orders; }
    static constexpr std::size_t lookahead_min_orders = 16384;  // about 1 MB of nodes and index
    static Preview preview(const IncomingOrder& order) noexcept;
    void prefetch_far(const Preview& order) const noexcept;
    void prefetch_near(const Preview& order) const noexcept;
    void prefetch_close(const Preview& order) const noexcept;

    // --- book operations ---------------------------------------------------
    // Appends an order at the back of its level (created when absent) and
    // points the id's index entry at it, replacing any entry of an older
    // order with the same id (that older order keeps its place in its queue).
    void rest_order(Side side, std::int64_t price, std::uint64_t order_id, std::uint64_t timestamp,
                    std::uint64_t sequence, std::uint32_t trader_id, std::uint32_t quantity);

    // The best `depth` levels of each side; reserves no more than the levels
    // that exist, whatever `depth` says.
    LobSnapshot snapshot(std::uint64_t depth, std::uint64_t timestamp, std::uint64_t sequence) const;

    // Removes every level and index entry; sequence, price_scale and
    // stock_id stay.
    void clear();

    std::size_t bid_levels() const noexcept { return side_of(Side::Buy).level_count; }
    std::size_t ask_levels() const noexcept { return side_of(Side::Sell).level_count; }
    std::size_t level_count(Side side) const noexcept { return side_of(side).level_count; }
    // Number of resting orders (an order shadowed by a newer one with the
    // same id still counts).
    std::size_t order_count() const noexcept { return live_orders_; }
    bool empty() const noexcept { return bid_levels() == 0 && ask_levels() == 0; }

    // The level at a price, or null.
    const PriceLevel* level_at(Side side, std::int64_t price) const noexcept {
        const std::uint32_t level = find_level(side_of(side), price);
        return level == no_level ? nullptr : &levels_[level];
    }
    // The prices whose levels changed since the whole-book reader caught up.
    LevelTouches& touches() noexcept { return touches_; }
    const LevelTouches& touches() const noexcept { return touches_; }

    // Best prices in ticks; absent when the side is empty.
    std::optional<std::int64_t> best_bid() const noexcept;
    std::optional<std::int64_t> best_ask() const noexcept;

    // Whole-side walk in map order (bids highest first, asks lowest first):
    // calls f(std::int64_t price, const PriceLevel& level) for every level;
    // walk a level's orders with queue(level). The book must not change
    // during the walk.
    template <class F>
    void for_each_level(Side side, F&& f) const {
        walk_levels(side_of(side), [&](std::int64_t price, const PriceLevel& level) {
            f(price, level);
            return true;
        });
    }
    // The best `depth` levels of one side, best first, with the same f.
    template <class F>
    void for_each_top_level(Side side, std::uint64_t depth, F&& f) const {
        if (depth == 0) return;
        std::uint64_t seen = 0;
        walk_levels(side_of(side), [&](std::int64_t price, const PriceLevel& level) {
            f(price, level);
            return ++seen < depth;
        });
    }
    QueueView queue(const PriceLevel& level) const noexcept {
        return QueueView(this, level.order_count == 0 ? no_node : level.head);
    }

private:
    static constexpr std::uint32_t no_level = 0xFFFF'FFFFu;

    struct OrderNode {
        RestingOrder order;
        std::uint32_t prev = no_node;
        std::uint32_t next = no_node;
        std::uint32_t level = no_level;  // handle of the level record it is queued in
        Side side = Side::Buy;
    };

    // Records numbered from 0 in segments of 2^SegmentBits that are taken
    // from the pool's arena as the pool fills and kept (also across clear())
    // for reuse; a record never moves, so references to it stay valid while
    // the pool grows. The first `HeapSegments` segments come from the heap.
    template <class T, unsigned SegmentBits, std::size_t HeapSegments>
    class SegmentedPool {
    public:
        static constexpr std::uint32_t segment_size = std::uint32_t{1} << SegmentBits;

        SegmentedPool() = default;
        // A copy holds the same records; assignment reuses the segments it has.
        SegmentedPool(const SegmentedPool& other) { *this = other; }
        SegmentedPool& operator=(const SegmentedPool& other);
        SegmentedPool(SegmentedPool&&) noexcept = default;
        SegmentedPool& operator=(SegmentedPool&&) noexcept = default;

        T& operator[](std::uint32_t i) noexcept { return segments_[i >> SegmentBits][i & (segment_size - 1)]; }
        const T& operator[](std::uint32_t i) const noexcept {
            return segments_[i >> SegmentBits][i & (segment_size - 1)];
        }
        std::uint32_t size() const noexcept { return size_; }
        // A record past the last one handed out, its fields unset.
        std::uint32_t append();
        // Forgets every record; the segments stay for reuse.
        void clear() noexcept { size_ = 0; }

    private:
        BlockArena arena_{sizeof(T) << SegmentBits, HeapSegments};
        std::vector<T*> segments_;
        std::uint32_t size_ = 0;
    };

    // A segment of nodes is 192 KB; the first 32 (6 MB, some 130,000
    // orders) come from the heap, the rest from huge-page chunks.
    using NodePool = SegmentedPool<OrderNode, 12, 32>;
    using LevelPool = SegmentedPool<PriceLevel, 10, 64>;

    // Map from order id to node (see the layout note at the top). Keys are
    // mixed with a per-book seed so that crafted ids cannot force long probe
    // chains or crowd one part.
    class OrderIndex {
    public:
        OrderIndex();
        // A copy has its own parts, laid out and seeded as the original's.
        OrderIndex(const OrderIndex& other);
        OrderIndex& operator=(const OrderIndex& other);
        OrderIndex(OrderIndex&&) noexcept = default;
        OrderIndex& operator=(OrderIndex&&) noexcept = default;
        // The id of an entry's node is read from `nodes` to confirm a tag.
        void insert_or_assign(std::uint64_t order_id, std::uint32_t node, const NodePool& nodes);
        // Erases the entry for `order_id` only while it refers to `node`.
        void erase_if_refers(std::uint64_t order_id, std::uint32_t node) noexcept;
        // Removes and returns the entry's node, or no_node.
        std::uint32_t take(std::uint64_t order_id, const NodePool& nodes) noexcept;
        void prefetch(std::uint64_t order_id) const noexcept;
        // The node of the first entry whose tag matches the id's, unconfirmed
        // (a hint may name another id's node), or no_node.
        std::uint32_t peek(std::uint64_t order_id) const noexcept;
        void clear();
        std::size_t size() const noexcept { return size_; }

    private:
        static constexpr unsigned bucket_slots = 7;
        // A cache line: slot i is free when nodes[i] is no_node. `overflow`
        // counts the entries whose probe passed this bucket because it was
        // full; a lookup ends at the first bucket where it is 0.
        struct alignas(64) Bucket {
            static constexpr std::uint32_t slot_mask = (1u << bucket_slots) - 1;
            std::uint32_t tags[bucket_slots] = {};
            std::uint32_t overflow = 0;
            std::uint32_t nodes[bucket_slots] = {no_node, no_node, no_node, no_node, no_node, no_node, no_node};
            std::uint32_t unused = 0;

            // Bit i set for slot i.
            std::uint32_t free_slots() const noexcept;
            std::uint32_t tag_matches(std::uint32_t tag) const noexcept;  // occupied slots only
            std::uint32_t node_slots(std::uint32_t node) const noexcept;
        };
        static_assert(sizeof(Bucket) == 64);

        // All tags of a part share its leading `depth` bits.
        struct Part {
            Bucket* buckets = nullptr;
            // Parts below the largest size own their buckets; the largest
            // take theirs from the index's arena.
            std::unique_ptr<Bucket[]> small_buckets;
            std::uint32_t mask = 0;  // bucket count - 1
            std::uint32_t size = 0;
            unsigned depth = 0;
        };

        std::uint32_t tag(std::uint64_t order_id) const noexcept;
        Part& part_of(std::uint32_t tag) const noexcept {
            return *directory_[depth_ == 0 ? 0 : static_cast<std::size_t>(tag >> (32 - depth_))];
        }
        static std::uint32_t home(const Part& part, std::uint32_t tag) noexcept;
        static void place(Part& part, std::uint32_t tag, std::uint32_t node) noexcept;
        void erase_slot(Part& part, std::uint32_t bucket, unsigned slot) noexcept;
        // Gives the part `buckets` empty buckets, returning its old ones.
        void reset_buckets(Part& part, std::uint32_t buckets);
        // Makes room for one more entry of `tag`'s part: doubles the part, or
        // splits it in two once it has its largest size.
        void grow_part(std::uint32_t tag);
        void split_part(std::uint32_t tag);

        BlockArena arena_;  // buckets of the largest parts
        std::vector<std::unique_ptr<Part>> parts_;
        std::vector<Part*> directory_;  // 2^depth_ entries
        // The (tag, node) entries of a part being split, and the used slots
        // of each bucket of its two halves; kept for the next split.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> split_entries_;
        std::vector<std::uint8_t> split_fill_;
        unsigned depth_ = 0;
        std::size_t size_ = 0;
        std::uint64_t seed_ = 0;
    };

    // One side's levels: a window of level handles over [base, base + size)
    // ticks with an occupancy bitmap, and an ordered map for prices outside
    // the window. A price's level is in the window exactly when the price is.
    struct BookSide {
        bool is_bid = true;
        std::vector<std::uint32_t> window;  // no_level where the price has no level
        std::int64_t base = 0;
        std::vector<std::uint64_t> bits;     // one bit per window slot
        std::vector<std::uint64_t> summary;  // one bit per non-zero word of bits
        std::size_t window_levels = 0;
        // Levels created since the window was last re-laid; a re-layout costs
        // time in proportion to the window size and must be paid for by this
        // many insertions first, so no price pattern can make it frequent.
        std::size_t inserts_since_relayout = 0;
        std::map<std::int64_t, std::uint32_t> outside;
        std::size_t level_count = 0;
        bool has_best = false;
        std::int64_t best = 0;               // valid when has_best
        std::uint32_t best_level = no_level;  // valid when has_best
    };

    // An order's side is as random as the flow. A core predicts a branch
    // from the ones just before it, so the first branch on an order's side
    // is mispredicted about every second order and the later ones follow
    // it; none is taken on the order's path, here or in the engine, so none
    // is mispredicted. The sides are picked by index instead.
    const BookSide& side_of(Side side) const noexcept { return sides_[static_cast<std::size_t>(side)]; }
    BookSide& side_of(Side side) noexcept { return sides_[static_cast<std::size_t>(side)]; }
    const BookSide& opposite_of(Side side) const noexcept { return sides_[static_cast<std::size_t>(side) ^ 1]; }
    BookSide& opposite_of(Side side) noexcept { return sides_[static_cast<std::size_t>(side) ^ 1]; }

    // Whether a limit order of `side` at `limit` reaches `best`, the opposite
    // side's best price: a buy at or above it, a sell at or below it.
    // Decided without a branch on the side (see side_of).
    static bool reaches(Side side, std::int64_t limit, std::int64_t best) noexcept {
        const bool buy = side == Side::Buy;
        return (buy & (limit >= best)) | (!buy & (limit <= best));
    }
    // Whether `price` would be a better price than `side`'s best: higher for
    // bids, lower for asks; without a branch on the side.
    static bool improves(const BookSide& side, std::int64_t price) noexcept {
        return (side.is_bid & (price > side.best)) | (!side.is_bid & (price < side.best));
    }

    // Level handle at a price, or no_level.
    static std::uint32_t find_level(const BookSide& side, std::int64_t price) noexcept;
    std::uint32_t level_for_insert(BookSide& side, std::int64_t price);
    // Drops an emptied level and repairs the best price.
    void remove_level(BookSide& side, std::uint32_t level);
    static void recompute_best(BookSide& side) noexcept;
    // Moves an empty window so that it is centred on `price`.
    static void recentre_window(BookSide& side, std::int64_t price);
    // Re-lays a non-empty window so that it covers [lo, hi].
    static void rebuild_window(BookSide& side, std::int64_t lo, std::int64_t hi);
    // Moves the map levels that lie inside the window into it.
    static void adopt_outside_levels(BookSide& side);

    std::uint32_t allocate_node();
    void release_node(std::uint32_t node) noexcept;
    std::uint32_t allocate_level(std::int64_t price);
    void release_level(std::uint32_t level) noexcept;
    // The opposite side's front order that `order` would meet, or no_node.
    std::uint32_t front_met_by(const Preview& order) const noexcept;
    // The level in the window at a limit order's price, or no_level.
    std::uint32_t window_level(const Preview& order) const noexcept;
    // Unlinks a node from its level, lowers total_quantity by its quantity,
    // drops the level when it empties and frees the node; with erase_index,
    // also erases the id's index entry while it still refers to this node.
    void remove_node(std::uint32_t node, bool erase_index);

    // Calls f(price, level) for each level in map order until it returns false.
    template <class F>
    void walk_levels(const BookSide& side, F&& f) const;

    OrderIndex orders_;
    // Indexed by Side: bids, then asks.
    std::array<BookSide, 2> sides_;
    NodePool nodes_;
    LevelPool levels_;
    std::uint32_t free_nodes_ = no_node;
    std::uint32_t free_levels_ = no_level;
    std::size_t live_orders_ = 0;
    LevelTouches touches_;
};

template <class T, unsigned SegmentBits, std::size_t HeapSegments>
inline OrderBook::SegmentedPool<T, SegmentBits, HeapSegments>&
OrderBook::SegmentedPool<T, SegmentBits, HeapSegments>::operator=(const SegmentedPool& other) {
    if (this == &other) return *this;
    const std::size_t used_segments = (std::size_t{other.size_} + segment_size - 1) >> SegmentBits;
    while (segments_.size() < used_segments) segments_.push_back(static_cast<T*>(arena_.allocate()));
    for (std::size_t s = 0; s < used_segments; ++s) {
        const std::size_t count = std::min<std::size_t>(segment_size, other.size_ - (s << SegmentBits));
        std::copy_n(other.segments_[s], count, segments_[s]);
    }
    size_ = other.size_;
    return *this;
}

template <class T, unsigned SegmentBits, std::size_t HeapSegments>
inline std::uint32_t OrderBook::SegmentedPool<T, SegmentBits, HeapSegments>::append() {
    // 0xFFFFFFFF names no record (no_node, no_level).
    if (size_ >= 0xFFFF'FFFFu) throw std::length_error("order book pool exhausted");
    if ((size_ >> SegmentBits) == segments_.size()) segments_.push_back(static_cast<T*>(arena_.allocate()));
    return size_++;
}

template <class F>
void OrderBook::walk_levels(const BookSide& side, F&& f) const {
    const std::int64_t size = static_cast<std::int64_t>(side.window.size());
    // The summary bitmap leads straight to the non-empty words, so a walk
    // of the best few levels costs no scan of the empty part of the window.
    auto walk_window = [&]() -> bool {
        if (side.window_levels == 0) return true;
        auto walk_word = [&](std::size_t w) -> bool {
            std::uint64_t word = side.bits[w];
            while (word != 0) {
                const int bit = side.is_bid ? 63 - __builtin_clzll(word) : __builtin_ctzll(word);
                word &= ~(std::uint64_t{1} << bit);
                const std::size_t slot = w * 64 + static_cast<std::size_t>(bit);
                if (!f(side.base + static_cast<std::int64_t>(slot), levels_[side.window[slot]])) return false;
            }
            return true;
        };
        const std::size_t summary_words = side.summary.size();
        if (side.is_bid) {
            for (std::size_t s = summary_words; s-- > 0;) {
                std::uint64_t summary = side.summary[s];
                while (summary != 0) {
                    const int bit = 63 - __builtin_clzll(summary);
                    summary &= ~(std::uint64_t{1} << bit);
                    if (!walk_word(s * 64 + static_cast<std::size_t>(bit))) return false;
                }
            }
        } else {
            for (std::size_t s = 0; s < summary_words; ++s) {
                std::uint64_t summary = side.summary[s];
                while (summary != 0) {
                    const int bit = __builtin_ctzll(summary);
                    summary &= summary - 1;
                    if (!walk_word(s * 64 + static_cast<std::size_t>(bit))) return false;
                }
            }
        }
        return true;
    };
    // Outside prices lie either below the window or at/above its end.
    if (side.is_bid) {
        auto it = side.outside.rbegin();
        for (; it != side.outside.rend() && (size == 0 || it->first >= side.base); ++it) {
            if (!f(it->first, levels_[it->second])) return;
        }
        if (!walk_window()) return;
        for (; it != side.outside.rend(); ++it) {
            if (!f(it->first, levels_[it->second])) return;
        }
    } else {
        auto it = side.outside.begin();
        for (; it != side.outside.end() && (size == 0 || it->first < side.base); ++it) {
            if (!f(it->first, levels_[it->second])) return;
        }
        if (!walk_window()) return;
        for (; it != side.outside.end(); ++it) {
            if (!f(it->first, levels_[it->second])) return;
        }
    }
}

inline std::int64_t price_to_ticks(double price, std::uint32_t scale) noexcept {
    const double scaled = price * static_cast<double>(scale);
    // Below 2^52 in magnitude the fraction left by truncation is exact, so
    // comparing it with one half rounds half away from zero without a call;
    // NaN fails the comparison and takes the general path.
    if (std::fabs(scaled) < 4503599627370496.0) {
        const auto whole = static_cast<std::int64_t>(scaled);
        const double fraction = scaled - static_cast<double>(whole);
        // Added, not branched on: a price on the tick grid scales to a whole
        // number give or take a rounding error, so the fraction lies just
        // above 0 or just below 1 as the error falls, which no predictor
        // can foresee.
        return whole + static_cast<std::int64_t>(fraction >= 0.5) - static_cast<std::int64_t>(fraction <= -0.5);
    }
    return large_scaled_price_to_ticks(scaled);
}

}  // namespace qorv::engine
