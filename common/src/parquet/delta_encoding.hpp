#pragma once
// Parquet's DELTA_BINARY_PACKED encoding of a page's integers: the first
// value, then blocks of 128 differences between neighbours, each block as
// its smallest difference and four miniblocks of 32 differences above it,
// bit-packed at the width each miniblock needs. Counters, clocks and small
// codes shrink to a few bits a value, so the page compressor, most of a
// writer's time on their plain bytes, is left little to do.
//
// Differences are taken in the stored width with wrap-around, as readers
// add them back, so every value, the extremes included, reads back exactly.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qorv::parquet {

inline constexpr std::size_t kDeltaBlockValues = 128;
inline constexpr std::size_t kDeltaMiniblocks = 4;
inline constexpr std::size_t kDeltaMiniblockValues = kDeltaBlockValues / kDeltaMiniblocks;

// Encodes the `count` values of type Int (std::int32_t or std::int64_t)
// stored little-endian at `plain` into the front of `out`, which grows as
// needed and never shrinks (a page's buffer, reused page after page, is not
// zero-filled again); returns the number of bytes written. With no values,
// only the header is written: readers then take no value from it.
template <class Int>
std::size_t encode_delta_binary_packed(const std::uint8_t* plain, std::size_t count, std::vector<std::uint8_t>& out);

}  // namespace qorv::parquet
