#include "parquet/delta_encoding.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace qorv::parquet {

namespace {

std::uint8_t* put_varint(std::uint8_t* at, std::uint64_t v) noexcept {
    while (v >= 0x80) {
        *at++ = static_cast<std::uint8_t>(v) | 0x80;
        v >>= 7;
    }
    *at++ = static_cast<std::uint8_t>(v);
    return at;
}

// A 32-bit value's zigzag form equals that of the same value widened to 64
// bits, so one function serves both widths.
std::uint64_t zigzag(std::int64_t v) noexcept {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// 32 values at `width` bits each, least significant bit first: 4 × width
// bytes. Whole 64-bit words go out as they fill.
template <class Unsigned>
std::uint8_t* pack_miniblock(std::uint8_t* at, const Unsigned* values, unsigned width) noexcept {
    if (width == 0) return at;
    unsigned __int128 bits = 0;
    unsigned held = 0;
    for (std::size_t i = 0; i < kDeltaMiniblockValues; ++i) {
        bits |= static_cast<unsigned __int128>(values[i]) << held;
        held += width;
        if (held >= 64) {
            const auto word = static_cast<std::uint64_t>(bits);
            std::memcpy(at, &word, 8);
            at += 8;
            bits >>= 64;
            held -= 64;
        }
    }
    // 32 × width bits leave 0 or 32 of them.
    const auto word = static_cast<std::uint64_t>(bits);
    std::memcpy(at, &word, held / 8);
    return at + held / 8;
}

}  // namespace

template <class Int>
std::size_t encode_delta_binary_packed(const std::uint8_t* plain, std::size_t count, std::vector<std::uint8_t>& out) {
    static_assert(std::is_same_v<Int, std::int32_t> || std::is_same_v<Int, std::int64_t>);
    using Unsigned = std::make_unsigned_t<Int>;
    const std::size_t blocks = count > 1 ? (count - 2) / kDeltaBlockValues + 1 : 0;
    // The header's four varints, and per block the smallest difference, the
    // widths and four miniblocks at the widest.
    const std::size_t bound = 4 * 10 + blocks * (10 + kDeltaMiniblocks + kDeltaBlockValues * sizeof(Int));
    if (out.size() < bound) out.resize(bound);

    auto value = [plain](std::size_t i) {
        Int v;
        std::memcpy(&v, plain + i * sizeof(Int), sizeof(Int));
        return v;
    };
    std::uint8_t* at = out.data();
    at = put_varint(at, kDeltaBlockValues);
    at = put_varint(at, kDeltaMiniblocks);
    at = put_varint(at, count);
    at = put_varint(at, zigzag(count > 0 ? value(0) : 0));

    Unsigned deltas[kDeltaBlockValues];
    Int previous = count > 0 ? value(0) : 0;
    for (std::size_t first = 1; first < count; first += kDeltaBlockValues) {
        const std::size_t n = std::min(kDeltaBlockValues, count - first);
        Int smallest = std::numeric_limits<Int>::max();
        for (std::size_t i = 0; i < n; ++i) {
            const Int v = value(first + i);
            const auto delta = static_cast<Int>(static_cast<Unsigned>(v) - static_cast<Unsigned>(previous));
            deltas[i] = static_cast<Unsigned>(delta);
            smallest = std::min(smallest, delta);
            previous = v;
        }
        at = put_varint(at, zigzag(smallest));
        // Above the smallest difference; the last block's unused places are
        // packed as 0 and its unneeded miniblocks get width 0, no bytes.
        const std::size_t used = (n + kDeltaMiniblockValues - 1) / kDeltaMiniblockValues;
        std::fill(deltas + n, deltas + used * kDeltaMiniblockValues, static_cast<Unsigned>(smallest));
        std::uint8_t* widths = at;
        at += kDeltaMiniblocks;
        for (std::size_t m = 0; m < kDeltaMiniblocks; ++m) {
            if (m >= used) {
                widths[m] = 0;
                continue;
            }
            Unsigned* mini = deltas + m * kDeltaMiniblockValues;
            Unsigned any = 0;
            for (std::size_t i = 0; i < kDeltaMiniblockValues; ++i) {
                mini[i] -= static_cast<Unsigned>(smallest);
                any |= mini[i];
            }
            const auto width = static_cast<unsigned>(std::bit_width(any));
            widths[m] = static_cast<std::uint8_t>(width);
            at = pack_miniblock(at, mini, width);
        }
    }
    return static_cast<std::size_t>(at - out.data());
}

template std::size_t encode_delta_binary_packed<std::int32_t>(const std::uint8_t*, std::size_t,
                                                              std::vector<std::uint8_t>&);
template std::size_t encode_delta_binary_packed<std::int64_t>(const std::uint8_t*, std::size_t,
                                                              std::vector<std::uint8_t>&);

}  // namespace qorv::parquet
