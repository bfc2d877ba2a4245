#include "engine/order_book.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_map>

#include "engine/matching.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorv::engine {

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// Window sizes in level slots; both powers of two and multiples of 4096 so
// that one summary word covers exactly 64 bitmap words.
constexpr std::size_t initial_window = 4096;
// Caps the memory a side's window may take (4 bytes per slot) however far
// apart the prices are; levels beyond it go to the ordered map.
constexpr std::size_t max_window = std::size_t{1} << 18;

constexpr std::uint64_t low_bits_through(unsigned bit) noexcept {
    return bit >= 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (bit + 1)) - 1;
}

// Slot of `price` in the window, or no value. The window never reaches past
// the int64 range, so the unsigned difference is exact for prices above base
// and at least the window size for prices below it.
inline bool window_slot(std::int64_t base, std::size_t size, std::int64_t price, std::size_t& slot) noexcept {
    const std::uint64_t diff = static_cast<std::uint64_t>(price) - static_cast<std::uint64_t>(base);
    if (diff < size) {
        slot = static_cast<std::size_t>(diff);
        return true;
    }
    return false;
}

// Starts loading the cache line at `address`. GCC counts a function whose
// only effect is a prefetch as having no effect at all and drops calls to
// it, hints and all; the empty volatile asm marks the hint as an effect.
inline void prefetch_line(const void* address) noexcept {
    __builtin_prefetch(address);
    asm volatile("");
}

}  // namespace

std::int64_t large_scaled_price_to_ticks(double scaled) noexcept {
    if (std::isnan(scaled)) return 0;
    const double rounded = std::round(scaled);  // half away from zero
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (rounded >= 9223372036854775808.0) return int64_max;
    if (rounded <= -9223372036854775808.0) return int64_min;
    return static_cast<std::int64_t>(rounded);
}

// ---------------------------------------------------------------------------
// OrderIndex

namespace {

// Per-book hash seed: ids come from outside, so their slots must not be
// predictable. Only the table layout depends on it, never a result.
std::uint64_t index_seed() noexcept {
    try {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
               0x9e3779b97f4a7c15ULL;
    }
}

// Ids that differ only in their lowest `group_bits` bits (see tag()) form a
// group whose ids share one page of `page_buckets` buckets (4 KB), each in a
// bucket of its own, `group_stride` buckets apart. A sender numbering its
// orders in sequence then needs a new address translation only every eight
// orders: on a guest whose memory the host maps in 4 KB pages, a translation
// that misses the TLB costs as much as the line it leads to. Neighbouring ids
// do not share a bucket: seven slots hold one run of four, not two, so
// buckets filled four at a time overflowed into long probes, which every
// insertion of a new id walks to its end. Spread at a stride, a group adds
// one entry to every eighth bucket of its page, so the buckets fill evenly.
// Groups of eight keep the pages' loads even too: with larger groups a page
// takes fewer of them, some pages fill up, and then every bucket of a full
// page overflows at once.
constexpr unsigned group_bits = 3;
constexpr std::uint32_t group_mask = (std::uint32_t{1} << group_bits) - 1;
constexpr std::uint32_t page_buckets = 64;
constexpr std::uint32_t group_stride = page_buckets >> group_bits;

// Buckets of the largest part (64 bytes each). Growing or splitting a part
// rehashes at most this many buckets' worth of entries, so no single
// insertion pays for the size of the whole index; and it stays small because
// fresh memory costs its page faults on first touch, which on a busy machine
// take milliseconds per megabyte.
constexpr std::uint32_t max_part_buckets = std::uint32_t{1} << 11;
constexpr std::uint32_t initial_part_buckets = 2;
// Past this depth the directory would reach into the bits that pick a bucket,
// so parts grow beyond their largest size instead of splitting (a table of
// billions of entries).
constexpr unsigned max_index_depth = 32 - 11;

// A part grows at three quarters full: a largest part then splits into two
// at three eighths, so the slots stay well used, and probes stay short even
// where runs of ids crowd their home buckets.
constexpr std::size_t max_load_num = 3;
constexpr std::size_t max_load_den = 4;

// Bit i set where lane i of the eight 32-bit lanes at `lanes` (16-byte
// aligned) equals `value`.
inline std::uint32_t lanes_equal(const std::uint32_t* lanes, std::uint32_t value) noexcept {
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi32(static_cast<int>(value));
    const __m128i lo = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes)), v);
    const __m128i hi = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 4)), v);
    return static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(lo)) |
                                      (_mm_movemask_ps(_mm_castsi128_ps(hi)) << 4));
#else
    std::uint32_t mask = 0;
    for (unsigned i = 0; i < 8; ++i) mask |= static_cast<std::uint32_t>(lanes[i] == value) << i;
    return mask;
#endif
}

}  // namespace

std::uint32_t OrderBook::OrderIndex::Bucket::free_slots() const noexcept {
    return lanes_equal(nodes, no_node) & slot_mask;
}

std::uint32_t OrderBook::OrderIndex::Bucket::tag_matches(std::uint32_t tag) const noexcept {
    return lanes_equal(tags, tag) & ~free_slots() & slot_mask;
}

std::uint32_t OrderBook::OrderIndex::Bucket::node_slots(std::uint32_t node) const noexcept {
    return lanes_equal(nodes, node) & slot_mask;
}

// The first 16 largest parts (2 MB) come from the heap.
OrderBook::OrderIndex::OrderIndex() : arena_(max_part_buckets * sizeof(Bucket), 16), seed_(index_seed()) { clear(); }

OrderBook::OrderIndex::OrderIndex(const OrderIndex& other)
    : arena_(max_part_buckets * sizeof(Bucket), 16), depth_(other.depth_), size_(other.size_), seed_(other.seed_) {
    // The directory names parts by address: point the copy's entries at the
    // copy's own parts.
    std::unordered_map<const Part*, Part*> copied;
    parts_.reserve(other.parts_.size());
    for (const auto& part : other.parts_) {
        auto copy = std::make_unique<Part>();
        reset_buckets(*copy, part->mask + 1);
        copy->size = part->size;
        copy->depth = part->depth;
        std::copy_n(part->buckets, std::size_t{part->mask} + 1, copy->buckets);
        copied.emplace(part.get(), copy.get());
        parts_.push_back(std::move(copy));
    }
    directory_.reserve(other.directory_.size());
    for (const Part* part : other.directory_) directory_.push_back(copied.at(part));
}

OrderBook::OrderIndex& OrderBook::OrderIndex::operator=(const OrderIndex& other) {
    if (this != &other) *this = OrderIndex(other);
    return *this;
}

void OrderBook::OrderIndex::reset_buckets(Part& part, std::uint32_t buckets) {
    Bucket* fresh;
    std::unique_ptr<Bucket[]> small;
    if (buckets == max_part_buckets) {
        fresh = static_cast<Bucket*>(arena_.allocate());
        std::uninitialized_fill_n(fresh, buckets, Bucket{});
    } else {
        small = std::make_unique<Bucket[]>(buckets);
        fresh = small.get();
    }
    if (part.buckets != nullptr && !part.small_buckets) arena_.release(part.buckets);
    part.buckets = fresh;
    part.small_buckets = std::move(small);
    part.mask = buckets - 1;
    part.size = 0;
}

void OrderBook::OrderIndex::clear() {
    for (const auto& part : parts_) {
        if (!part->small_buckets) arena_.release(part->buckets);
    }
    auto part = std::make_unique<Part>();
    reset_buckets(*part, initial_part_buckets);
    directory_.assign(1, part.get());
    parts_.clear();
    parts_.push_back(std::move(part));
    depth_ = 0;
    size_ = 0;
}

// The keyed hash of the id's group (the id without its place in the group),
// with the id's bucket within its page in the lowest bits and the page above
// them: the home bucket comes from the low bits, the part from the leading
// bits. An id below 2^48 has its lowest bits as its place in its
// group, so a sender numbering in sequence fills a page eight ids at a time.
// An id with bits set from bit 48 up has the lowest bits of that field as its
// place instead: senders that pack their own number there (with time,
// instrument and sequence below it) send the orders of neighbouring senders
// one after another, and those then share a page.
std::uint32_t OrderBook::OrderIndex::tag(std::uint64_t order_id) const noexcept {
    constexpr unsigned sender_shift = 48;
    const unsigned member_shift = (order_id >> sender_shift) != 0 ? sender_shift : 0;
    const auto member = static_cast<std::uint32_t>(order_id >> member_shift) & group_mask;
    // Groups of the two kinds may share a key, and so a tag; a tag is always
    // confirmed against the node's id, so that costs a look at most.
    std::uint64_t k = member_shift == 0
                          ? order_id >> group_bits
                          : (order_id & ~(std::uint64_t{group_mask} << sender_shift)) ^ (std::uint64_t{1} << 63);
    k ^= seed_;
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    const auto hash = static_cast<std::uint32_t>(k >> 32);
    // The members of a group land in distinct buckets of the page, so ids
    // of one group never share a tag.
    return (hash & ~(page_buckets - 1)) | ((hash + member * group_stride) & (page_buckets - 1));
}

std::uint32_t OrderBook::OrderIndex::home(const Part& part, std::uint32_t tag) noexcept {
    return tag & part.mask;
}

// Puts an entry known to be absent into the first free slot from its home
// bucket on, counting the overflow of every full bucket it passes.
void OrderBook::OrderIndex::place(Part& part, std::uint32_t tag, std::uint32_t node) noexcept {
    std::uint32_t b = home(part, tag);
    for (;;) {
        Bucket& bucket = part.buckets[b];
        if (const std::uint32_t free = bucket.free_slots(); free != 0) {
            const unsigned slot = static_cast<unsigned>(std::countr_zero(free));
            bucket.tags[slot] = tag;
            bucket.nodes[slot] = node;
            ++part.size;
            return;
        }
        ++bucket.overflow;
        b = (b + 1) & part.mask;
    }
}

void OrderBook::OrderIndex::insert_or_assign(std::uint64_t order_id, std::uint32_t node, const NodePool& nodes) {
    const std::uint32_t t = tag(order_id);
    Part* part = &part_of(t);
    // Every bucket of a small part can have overflowed at once, so a probe
    // also ends once it has seen them all.
    std::uint32_t b = home(*part, t);
    for (std::uint32_t seen = 0; seen <= part->mask; ++seen, b = (b + 1) & part->mask) {
        Bucket& bucket = part->buckets[b];
        for (std::uint32_t m = bucket.tag_matches(t); m != 0; m &= m - 1) {
            const unsigned i = static_cast<unsigned>(std::countr_zero(m));
            if (nodes[bucket.nodes[i]].order.order_id == order_id) {
                bucket.nodes[i] = node;
                return;
            }
        }
        if (bucket.overflow == 0) break;
    }
    const std::size_t slots = (std::size_t{part->mask} + 1) * bucket_slots;
    if ((std::size_t{part->size} + 1) * max_load_den > slots * max_load_num) {
        grow_part(t);
        part = &part_of(t);
    }
    place(*part, t, node);
    ++size_;
}

void OrderBook::OrderIndex::erase_slot(Part& part, std::uint32_t bucket, unsigned slot) noexcept {
    Bucket& b = part.buckets[bucket];
    const std::uint32_t t = b.tags[slot];
    b.nodes[slot] = no_node;
    for (std::uint32_t x = home(part, t); x != bucket; x = (x + 1) & part.mask) --part.buckets[x].overflow;
    --part.size;
    --size_;
}

void OrderBook::OrderIndex::erase_if_refers(std::uint64_t order_id, std::uint32_t node) noexcept {
    const std::uint32_t t = tag(order_id);
    Part& part = part_of(t);
    // A node is named by one entry at most, and only by its own id's.
    std::uint32_t b = home(part, t);
    for (std::uint32_t seen = 0; seen <= part.mask; ++seen, b = (b + 1) & part.mask) {
        const Bucket& bucket = part.buckets[b];
        if (const std::uint32_t m = bucket.node_slots(node) & bucket.tag_matches(t); m != 0) {
            erase_slot(part, b, static_cast<unsigned>(std::countr_zero(m)));
            return;
        }
        if (bucket.overflow == 0) return;
    }
}

std::uint32_t OrderBook::OrderIndex::take(std::uint64_t order_id, const NodePool& nodes) noexcept {
    const std::uint32_t t = tag(order_id);
    Part& part = part_of(t);
    std::uint32_t b = home(part, t);
    for (std::uint32_t seen = 0; seen <= part.mask; ++seen, b = (b + 1) & part.mask) {
        const Bucket& bucket = part.buckets[b];
        for (std::uint32_t m = bucket.tag_matches(t); m != 0; m &= m - 1) {
            const unsigned i = static_cast<unsigned>(std::countr_zero(m));
            const std::uint32_t node = bucket.nodes[i];
            if (nodes[node].order.order_id == order_id) {
                erase_slot(part, b, i);
                return node;
            }
        }
        if (bucket.overflow == 0) break;
    }
    return no_node;
}

void OrderBook::OrderIndex::prefetch(std::uint64_t order_id) const noexcept {
    const std::uint32_t t = tag(order_id);
    const Part& part = part_of(t);
    prefetch_line(&part.buckets[home(part, t)]);
}

std::uint32_t OrderBook::OrderIndex::peek(std::uint64_t order_id) const noexcept {
    const std::uint32_t t = tag(order_id);
    const Part& part = part_of(t);
    // A hint looks no further than two buckets: longer probes are rare.
    std::uint32_t b = home(part, t);
    for (int seen = 0; seen < 2; ++seen, b = (b + 1) & part.mask) {
        const Bucket& bucket = part.buckets[b];
        if (const std::uint32_t m = bucket.tag_matches(t); m != 0) return bucket.nodes[std::countr_zero(m)];
        if (bucket.overflow == 0) break;
    }
    return no_node;
}

void OrderBook::OrderIndex::grow_part(std::uint32_t t) {
    Part& part = part_of(t);
    if (part.mask + 1 >= max_part_buckets && part.depth < max_index_depth) {
        split_part(t);
        return;
    }
    // Only parts below the largest size double (or, past the deepest
    // directory, the largest ones, whose buckets then come from the heap).
    Part old;
    old.buckets = part.buckets;
    old.small_buckets = std::move(part.small_buckets);
    old.mask = part.mask;
    part.buckets = nullptr;
    reset_buckets(part, (old.mask + 1) * 2);
    for (std::uint32_t b = 0; b <= old.mask; ++b) {
        const Bucket& bucket = old.buckets[b];
        for (unsigned i = 0; i < bucket_slots; ++i) {
            if (bucket.nodes[i] != no_node) place(part, bucket.tags[i], bucket.nodes[i]);
        }
    }
    if (!old.small_buckets) arena_.release(old.buckets);
}

void OrderBook::OrderIndex::split_part(std::uint32_t t) {
    Part& low = part_of(t);
    const unsigned old_depth = low.depth;
    if (old_depth == depth_) {
        // Every directory entry becomes two that name the same part.
        std::vector<Part*> doubled(directory_.size() * 2);
        for (std::size_t i = 0; i < doubled.size(); ++i) doubled[i] = directory_[i / 2];
        directory_ = std::move(doubled);
        ++depth_;
    }
    const std::uint32_t buckets = low.mask + 1;
    split_entries_.clear();
    for (std::uint32_t b = 0; b < buckets; ++b) {
        const Bucket& bucket = low.buckets[b];
        for (unsigned i = 0; i < bucket_slots; ++i) {
            if (bucket.nodes[i] != no_node) split_entries_.emplace_back(bucket.tags[i], bucket.nodes[i]);
        }
    }
    // The part keeps its buckets as the 0 half, so a split takes fresh
    // memory for the 1 half only.
    std::fill_n(low.buckets, buckets, Bucket{});
    low.size = 0;
    low.depth = old_depth + 1;
    auto high = std::make_unique<Part>();
    reset_buckets(*high, buckets);
    high->depth = old_depth + 1;
    // The tag bit just below the part's shared leading bits decides. Both
    // halves start empty and lose nothing while they fill, so a bucket's
    // slots fill in order and a count of the used ones says where the next
    // entry goes. Placing by the count, not by reading the slots back, keeps
    // each entry from waiting on the one before it: entries come bucket by
    // bucket, so most go where the last one went, and a wide read of slots
    // just written a word at a time cannot be served from the pending stores.
    const unsigned bit = 31 - old_depth;
    split_fill_.assign(std::size_t{buckets} * 2, 0);
    for (const auto& [entry_tag, node] : split_entries_) {
        const std::uint32_t half = (entry_tag >> bit) & 1;
        Part& part = half != 0 ? *high : low;
        std::uint8_t* fill = split_fill_.data() + std::size_t{half} * buckets;
        std::uint32_t b = home(part, entry_tag);
        while (fill[b] == bucket_slots) {
            ++part.buckets[b].overflow;
            b = (b + 1) & part.mask;
        }
        part.buckets[b].tags[fill[b]] = entry_tag;
        part.buckets[b].nodes[fill[b]] = node;
        ++fill[b];
        ++part.size;
    }
    // The part's directory entries are the run that shares its leading bits;
    // the second half of the run goes to the 1 half.
    const std::size_t run = std::size_t{1} << (depth_ - old_depth);
    const std::size_t first = static_cast<std::size_t>(t >> (32 - depth_)) & ~(run - 1);
    for (std::size_t i = run / 2; i < run; ++i) directory_[first + i] = high.get();
    parts_.push_back(std::move(high));
}

// ---------------------------------------------------------------------------
// Sides

namespace {

void set_bit(std::vector<std::uint64_t>& bits, std::vector<std::uint64_t>& summary, std::size_t slot) noexcept {
    const std::size_t word = slot >> 6;
    bits[word] |= std::uint64_t{1} << (slot & 63);
    summary[word >> 6] |= std::uint64_t{1} << (word & 63);
}

void clear_bit(std::vector<std::uint64_t>& bits, std::vector<std::uint64_t>& summary, std::size_t slot) noexcept {
    const std::size_t word = slot >> 6;
    bits[word] &= ~(std::uint64_t{1} << (slot & 63));
    if (bits[word] == 0) summary[word >> 6] &= ~(std::uint64_t{1} << (word & 63));
}

constexpr std::size_t no_slot = static_cast<std::size_t>(-1);

// Highest occupied slot at or below `from`.
std::size_t highest_at_or_below(const std::vector<std::uint64_t>& bits, const std::vector<std::uint64_t>& summary,
                                std::size_t from) noexcept {
    std::size_t word = from >> 6;
    std::uint64_t w = bits[word] & low_bits_through(static_cast<unsigned>(from & 63));
    if (w != 0) return word * 64 + 63 - static_cast<std::size_t>(std::countl_zero(w));
    std::size_t sword = word >> 6;
    std::uint64_t s = (word & 63) == 0 ? 0 : summary[sword] & low_bits_through(static_cast<unsigned>((word & 63) - 1));
    for (;;) {
        if (s != 0) {
            const std::size_t found = sword * 64 + 63 - static_cast<std::size_t>(std::countl_zero(s));
            return found * 64 + 63 - static_cast<std::size_t>(std::countl_zero(bits[found]));
        }
        if (sword == 0) return no_slot;
        s = summary[--sword];
    }
}

// Lowest occupied slot at or above `from`.
std::size_t lowest_at_or_above(const std::vector<std::uint64_t>& bits, const std::vector<std::uint64_t>& summary,
                               std::size_t from) noexcept {
    std::size_t word = from >> 6;
    std::uint64_t w = bits[word] & (~std::uint64_t{0} << (from & 63));
    if (w != 0) return word * 64 + static_cast<std::size_t>(std::countr_zero(w));
    std::size_t sword = word >> 6;
    std::uint64_t s = (word & 63) == 63 ? 0 : summary[sword] & (~std::uint64_t{0} << ((word & 63) + 1));
    for (;;) {
        if (s != 0) {
            const std::size_t found = sword * 64 + static_cast<std::size_t>(std::countr_zero(s));
            return found * 64 + static_cast<std::size_t>(std::countr_zero(bits[found]));
        }
        if (++sword >= summary.size()) return no_slot;
        s = summary[sword];
    }
}

}  // namespace

std::uint32_t OrderBook::find_level(const BookSide& side, std::int64_t price) noexcept {
    std::size_t slot;
    if (window_slot(side.base, side.window.size(), price, slot)) return side.window[slot];
    if (side.outside.empty()) return no_level;
    const auto it = side.outside.find(price);
    return it == side.outside.end() ? no_level : it->second;
}

namespace {

// Window base that keeps [base, base + size) inside the int64 range
// and centres it on [lo, hi] as far as that allows; [lo, hi] must fit.
std::int64_t centred_base(std::int64_t lo, std::int64_t hi, std::size_t size) noexcept {
    const auto span = static_cast<__int128>(hi) - lo + 1;
    __int128 base = static_cast<__int128>(lo) - (static_cast<__int128>(size) - span) / 2;
    base = std::max<__int128>(base, int64_min);
    base = std::min<__int128>(base, static_cast<__int128>(int64_max) - static_cast<__int128>(size) + 1);
    return static_cast<std::int64_t>(base);
}

}  // namespace

void OrderBook::adopt_outside_levels(BookSide& side) {
    if (side.outside.empty()) return;
    auto it = side.outside.lower_bound(side.base);
    std::size_t slot;
    while (it != side.outside.end() && window_slot(side.base, side.window.size(), it->first, slot)) {
        side.window[slot] = it->second;
        set_bit(side.bits, side.summary, slot);
        ++side.window_levels;
        it = side.outside.erase(it);
    }
}

// An empty window holds no level, so moving it only changes its base; the
// map levels it now covers move in (each level moves in at most once, since
// nothing ever moves a level out of the window).
void OrderBook::recentre_window(BookSide& side, std::int64_t price) {
    if (side.window.empty()) {
        side.window.assign(initial_window, no_level);
        side.bits.assign(initial_window / 64, 0);
        side.summary.assign(initial_window / 4096, 0);
    }
    side.base = centred_base(price, price, side.window.size());
    adopt_outside_levels(side);
}

// Re-lays the window over [lo, hi] (which holds every window level and
// spans less than half the largest window), at least doubling the room
// around the levels so that a drifting price range re-lays rarely.
void OrderBook::rebuild_window(BookSide& side, std::int64_t lo, std::int64_t hi) {
    const auto span = static_cast<std::size_t>(static_cast<__int128>(hi) - lo + 1);
    std::size_t size = std::max({initial_window, std::bit_ceil(span * 2), side.window.size()});
    size = std::min(size, max_window);

    std::vector<std::uint32_t> window(size, no_level);
    std::vector<std::uint64_t> bits(size / 64, 0);
    std::vector<std::uint64_t> summary(size / 4096, 0);
    const std::int64_t base = centred_base(lo, hi, size);
    for (std::size_t word = 0; word < side.bits.size(); ++word) {
        for (std::uint64_t w = side.bits[word]; w != 0; w &= w - 1) {
            const std::size_t old_slot = word * 64 + static_cast<std::size_t>(std::countr_zero(w));
            const std::int64_t price = side.base + static_cast<std::int64_t>(old_slot);
            const auto slot = static_cast<std::size_t>(static_cast<std::uint64_t>(price) - static_cast<std::uint64_t>(base));
            window[slot] = side.window[old_slot];
            set_bit(bits, summary, slot);
        }
    }
    side.window = std::move(window);
    side.bits = std::move(bits);
    side.summary = std::move(summary);
    side.base = base;
    adopt_outside_levels(side);
}

std::uint32_t OrderBook::level_for_insert(BookSide& side, std::int64_t price) {
    std::size_t slot;
    ++side.inserts_since_relayout;
    if (window_slot(side.base, side.window.size(), price, slot) && side.window[slot] != no_level) {
        return side.window[slot];
    }
    if (!window_slot(side.base, side.window.size(), price, slot)) {
        if (side.window_levels == 0) {
            recentre_window(side, price);
        } else {
            const std::size_t top = highest_at_or_below(side.bits, side.summary, side.window.size() - 1);
            const std::size_t bottom = lowest_at_or_above(side.bits, side.summary, 0);
            const std::int64_t lo = std::min(price, side.base + static_cast<std::int64_t>(bottom));
            const std::int64_t hi = std::max(price, side.base + static_cast<std::int64_t>(top));
            const bool fits = static_cast<__int128>(hi) - lo < static_cast<__int128>(max_window / 2);
            if (fits && side.inserts_since_relayout * 64 >= side.window.size()) {
                rebuild_window(side, lo, hi);
                side.inserts_since_relayout = 0;
            }
        }
    }
    std::uint32_t level;
    if (window_slot(side.base, side.window.size(), price, slot)) {
        level = side.window[slot];
        if (level != no_level) return level;
        level = allocate_level(price);
        side.window[slot] = level;
        set_bit(side.bits, side.summary, slot);
        ++side.window_levels;
    } else {
        const auto [it, inserted] = side.outside.try_emplace(price, no_level);
        if (!inserted) return it->second;
        level = allocate_level(price);
        it->second = level;
    }
    ++side.level_count;
    if (!side.has_best || improves(side, price)) {
        side.has_best = true;
        side.best = price;
        side.best_level = level;
    }
    return level;
}

void OrderBook::remove_level(BookSide& side, std::uint32_t level) {
    const std::int64_t price = levels_[level].price;
    std::size_t slot;
    if (window_slot(side.base, side.window.size(), price, slot)) {
        side.window[slot] = no_level;
        clear_bit(side.bits, side.summary, slot);
        --side.window_levels;
    } else {
        side.outside.erase(price);
    }
    release_level(level);
    --side.level_count;
    if (side.best == price) recompute_best(side);
}

void OrderBook::recompute_best(BookSide& side) noexcept {
    side.has_best = false;
    side.best_level = no_level;
    if (side.level_count == 0) return;
    const std::size_t size = side.window.size();
    if (side.window_levels != 0) {
        const std::size_t slot = side.is_bid ? highest_at_or_below(side.bits, side.summary, size - 1)
                                             : lowest_at_or_above(side.bits, side.summary, 0);
        side.has_best = true;
        side.best = side.base + static_cast<std::int64_t>(slot);
        side.best_level = side.window[slot];
    }
    if (!side.outside.empty()) {
        const auto& candidate = side.is_bid ? *side.outside.rbegin() : *side.outside.begin();
        if (!side.has_best || improves(side, candidate.first)) {
            side.has_best = true;
            side.best = candidate.first;
            side.best_level = candidate.second;
        }
    }
}

// ---------------------------------------------------------------------------
// Pools

std::uint32_t OrderBook::allocate_node() {
    if (free_nodes_ != no_node) {
        const std::uint32_t node = free_nodes_;
        free_nodes_ = nodes_[node].next;
        // Freed nodes lie anywhere; the next allocation reads this one's link.
        if (free_nodes_ != no_node) prefetch_line(&nodes_[free_nodes_]);
        return node;
    }
    return nodes_.append();
}

void OrderBook::release_node(std::uint32_t node) noexcept {
    nodes_[node].next = free_nodes_;
    free_nodes_ = node;
}

// A free level record has no orders; its `head` links the free list.
std::uint32_t OrderBook::allocate_level(std::int64_t price) {
    std::uint32_t level;
    if (free_levels_ != no_level) {
        level = free_levels_;
        free_levels_ = levels_[level].head;
    } else {
        level = levels_.append();
    }
    levels_[level] = PriceLevel{.total_quantity = 0, .price = price, .head = no_node, .tail = no_node, .order_count = 0};
    return level;
}

void OrderBook::release_level(std::uint32_t level) noexcept {
    PriceLevel& record = levels_[level];
    record.order_count = 0;
    record.head = free_levels_;
    free_levels_ = level;
}

void OrderBook::remove_node(std::uint32_t node, bool erase_index) {
    OrderNode& entry = nodes_[node];
    PriceLevel& level = levels_[entry.level];
    if (entry.prev != no_node) {
        nodes_[entry.prev].next = entry.next;
    } else {
        level.head = entry.next;
    }
    if (entry.next != no_node) {
        nodes_[entry.next].prev = entry.prev;
    } else {
        level.tail = entry.prev;
    }
    level.total_quantity -= std::min<std::uint64_t>(level.total_quantity, entry.order.quantity);
    --level.order_count;
    touches_.note(entry.side, level.price);
    if (erase_index) orders_.erase_if_refers(entry.order.order_id, node);
    --live_orders_;
    const std::uint32_t level_handle = entry.level;
    const Side side = entry.side;
    release_node(node);
    if (level.order_count == 0) remove_level(side_of(side), level_handle);
}

// ---------------------------------------------------------------------------
// Book operations

OrderBook::OrderBook(std::uint32_t price_scale_, std::uint16_t stock_id_)
    : price_scale(price_scale_), stock_id(stock_id_) {
    side_of(Side::Buy).is_bid = true;
    side_of(Side::Sell).is_bid = false;
}

void OrderBook::rest_order(Side side, std::int64_t price, std::uint64_t order_id, std::uint64_t timestamp,
                           std::uint64_t order_sequence, std::uint32_t trader_id, std::uint32_t quantity) {
    const std::uint32_t node = allocate_node();
    const std::uint32_t level_handle = level_for_insert(side_of(side), price);
    PriceLevel& level = levels_[level_handle];
    OrderNode& entry = nodes_[node];
    entry.order = RestingOrder{order_id, timestamp, order_sequence, trader_id, quantity};
    entry.level = level_handle;
    entry.side = side;
    entry.next = no_node;
    if (level.order_count == 0) {
        entry.prev = no_node;
        level.head = node;
    } else {
        entry.prev = level.tail;
        nodes_[level.tail].next = node;
    }
    level.tail = node;
    ++level.order_count;
    level.total_quantity += quantity;
    touches_.note(side, price);
    ++live_orders_;
    orders_.insert_or_assign(order_id, node, nodes_);
}

OrderBook::Preview OrderBook::preview(const IncomingOrder& order) noexcept {
    Preview p{.order_id = order.order_id, .side = order.side};
    if (const auto* limit = std::get_if<order_kind::Limit>(&order.kind)) {
        p.is_limit = true;
        p.price = limit->price;
    } else if (const auto* cancel = std::get_if<order_kind::Cancel>(&order.kind)) {
        p.is_cancel = true;
        p.order_id = cancel->order_id;
    }
    return p;
}

void OrderBook::prefetch_far(const Preview& order) const noexcept {
    orders_.prefetch(order.order_id);
    if (!order.is_limit) return;
    const BookSide& s = side_of(order.side);
    std::size_t slot;
    if (window_slot(s.base, s.window.size(), order.price, slot)) prefetch_line(&s.window[slot]);
}

std::uint32_t OrderBook::front_met_by(const Preview& order) const noexcept {
    const BookSide& opposite = opposite_of(order.side);
    if (!opposite.has_best) return no_node;
    if (order.is_limit && !reaches(order.side, order.price, opposite.best)) {
        return no_node;
    }
    return levels_[opposite.best_level].head;
}

std::uint32_t OrderBook::window_level(const Preview& order) const noexcept {
    const BookSide& s = side_of(order.side);
    std::size_t slot;
    return window_slot(s.base, s.window.size(), order.price, slot) ? s.window[slot] : no_level;
}

void OrderBook::prefetch_near(const Preview& order) const noexcept {
    const std::uint32_t node = order.is_cancel ? orders_.peek(order.order_id) : front_met_by(order);
    if (node != no_node) {
        prefetch_line(&nodes_[node]);
    } else if (order.is_limit) {
        // It will rest: its level record names the queue's tail.
        if (const std::uint32_t level = window_level(order); level != no_level) prefetch_line(&levels_[level]);
    }
}

void OrderBook::prefetch_close(const Preview& order) const noexcept {
    if (order.is_cancel) {
        const std::uint32_t node = orders_.peek(order.order_id);
        if (node == no_node) return;
        const OrderNode& entry = nodes_[node];
        if (entry.order.order_id != order.order_id) return;
        if (entry.prev != no_node) prefetch_line(&nodes_[entry.prev]);
        if (entry.next != no_node) prefetch_line(&nodes_[entry.next]);
        return;
    }
    const std::uint32_t front = front_met_by(order);
    if (front == no_node) {
        // It will rest behind its level's tail, which it links to.
        if (!order.is_limit) return;
        const std::uint32_t level = window_level(order);
        if (level != no_level && levels_[level].order_count != 0) prefetch_line(&nodes_[levels_[level].tail]);
        return;
    }
    const OrderNode& entry = nodes_[front];
    orders_.prefetch(entry.order.order_id);
    if (entry.next != no_node) prefetch_line(&nodes_[entry.next]);
}

std::optional<std::int64_t> OrderBook::best_bid() const noexcept {
    const BookSide& bids = side_of(Side::Buy);
    return bids.has_best ? std::optional<std::int64_t>(bids.best) : std::nullopt;
}

std::optional<std::int64_t> OrderBook::best_ask() const noexcept {
    const BookSide& asks = side_of(Side::Sell);
    return asks.has_best ? std::optional<std::int64_t>(asks.best) : std::nullopt;
}

LobSnapshot OrderBook::snapshot(std::uint64_t depth, std::uint64_t timestamp, std::uint64_t snapshot_sequence) const {
    LobSnapshot snap;
    snap.stock_id = stock_id;
    snap.timestamp = timestamp;
    snap.sequence = snapshot_sequence;
    auto fill = [&](Side side, std::vector<double>& prices, std::vector<std::uint64_t>& qtys) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(depth, level_count(side)));
        prices.reserve(count);
        qtys.reserve(count);
        for_each_top_level(side, count, [&](std::int64_t price, const PriceLevel& level) {
            prices.push_back(ticks_to_price(price, price_scale));
            qtys.push_back(level.total_quantity);
        });
    };
    fill(Side::Buy, snap.bid_prices, snap.bid_qtys);
    fill(Side::Sell, snap.ask_prices, snap.ask_qtys);
    return snap;
}

void OrderBook::clear() {
    side_of(Side::Buy) = BookSide{};
    side_of(Side::Buy).is_bid = true;
    side_of(Side::Sell) = BookSide{};
    side_of(Side::Sell).is_bid = false;
    nodes_.clear();
    levels_.clear();
    free_nodes_ = no_node;
    free_levels_ = no_level;
    live_orders_ = 0;
    orders_.clear();
    touches_.forget();
}

}  // namespace qorv::engine
