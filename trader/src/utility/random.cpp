#include "utility/random.hpp"

#include <cmath>
#include <limits>
#include <random>

namespace qorv::trader {

namespace {

// The rounds work alike on one word of a block and on a vector of words of
// several blocks side by side. Inlined whole, so that the word indices are
// constants and the state stays in registers.
// In place rather than by value: an eight-lane vector is passed one way
// with AVX and another without, which the compiler warns of even where, as
// here, the call is always inlined.
template <class Word>
[[gnu::always_inline]] inline void rotate_left(Word& v, int c) noexcept {
    v = (v << c) | (v >> (32 - c));
}

template <class Words>
[[gnu::always_inline]] inline void quarter(Words& x, int a, int b, int c, int d) noexcept {
    x[a] += x[b];
    x[d] ^= x[a];
    rotate_left(x[d], 16);
    x[c] += x[d];
    x[b] ^= x[c];
    rotate_left(x[b], 12);
    x[a] += x[b];
    x[d] ^= x[a];
    rotate_left(x[d], 8);
    x[c] += x[d];
    x[b] ^= x[c];
    rotate_left(x[b], 7);
}

template <class Words>
[[gnu::always_inline]] inline void chacha_rounds(Words& x, int rounds) noexcept {
    for (int r = 0; r < rounds; r += 2) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
}

ChaChaState initial_state(const std::array<std::uint8_t, 32>& seed) noexcept {
    ChaChaState s{};
    s[0] = 0x61707865;
    s[1] = 0x3320646e;
    s[2] = 0x79622d32;
    s[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) {
        s[4 + i] = static_cast<std::uint32_t>(seed[4 * i]) | static_cast<std::uint32_t>(seed[4 * i + 1]) << 8 |
                   static_cast<std::uint32_t>(seed[4 * i + 2]) << 16 |
                   static_cast<std::uint32_t>(seed[4 * i + 3]) << 24;
    }
    return s;
}

// kBlocks blocks from the counter in `input` on, into `out` block after
// block: lane b of every vector belongs to the block b numbers on, and only
// the counter words differ between lanes. Built twice, and the one the
// processor can run picked at load time: with AVX2 eight lanes are one
// register, without it two (the compiler splits the vectors).
using BlockLanes = std::uint32_t __attribute__((vector_size(4 * ChaCha12Rng::kBlocks)));

[[gnu::target_clones("avx2", "default")]] void chacha12_blocks(const ChaChaState& input, std::uint32_t* out) noexcept {
    BlockLanes start[16];
    for (int i = 0; i < 16; ++i) start[i] = BlockLanes{} + input[i];
    const BlockLanes counter_low = start[12];
    BlockLanes offsets{};
    for (unsigned b = 0; b < ChaCha12Rng::kBlocks; ++b) offsets[b] = b;
    start[12] += offsets;
    // A lane whose low counter word wrapped carries into the high word (the
    // comparison gives -1 where it holds).
    start[13] -= reinterpret_cast<BlockLanes>(start[12] < counter_low);

    std::array<BlockLanes, 16> x;
    for (int i = 0; i < 16; ++i) x[i] = start[i];
    chacha_rounds(x, 12);
    for (int i = 0; i < 16; ++i) {
        x[i] += start[i];
        for (unsigned b = 0; b < ChaCha12Rng::kBlocks; ++b) out[16 * b + static_cast<unsigned>(i)] = x[i][b];
    }
}

}  // namespace

ChaChaState chacha_block(const ChaChaState& input, int rounds) noexcept {
    ChaChaState x = input;
    chacha_rounds(x, rounds);
    for (int i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

ChaCha12Rng::ChaCha12Rng(const std::array<std::uint8_t, 32>& seed) noexcept : input_(initial_state(seed)) {}

void ChaCha12Rng::refill() noexcept {
    chacha12_blocks(input_, words_.data());
    const std::uint32_t low = input_[12] + kBlocks;
    if (low < input_[12]) ++input_[13];
    input_[12] = low;
    index_ = 0;
}

DecisionRng seeded_decision_rng(std::uint64_t seed) noexcept {
    std::array<std::uint8_t, 32> key{};
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < key.size(); i += 8) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        for (std::size_t b = 0; b < 8; ++b) key[i + b] = static_cast<std::uint8_t>(z >> (8 * b));
    }
    return DecisionRng(key);
}

std::uint64_t entropy_seed() {
    std::random_device device;
    const std::uint64_t low = device();
    const std::uint64_t high = device();
    return low | (high << 32);
}

DecisionRng entropy_seeded_rng() { return seeded_decision_rng(entropy_seed()); }

DecisionRng& thread_decision_rng() {
    thread_local DecisionRng rng = entropy_seeded_rng();
    return rng;
}

double ln_gamma(double x) noexcept {
    const double ser = 1.000000000190015 + 76.18009172947146 / (x + 1.0) - 86.50532032941677 / (x + 2.0) +
                       24.01409824083091 / (x + 3.0) - 1.231739572450155 / (x + 4.0) +
                       0.001208650973866179 / (x + 5.0) - 0.000005395239384953 / (x + 6.0);
    return (x + 0.5) * std::log(x + 5.5) - (x + 5.5) + std::log(2.5066282746310005 * ser / x);
}

PoissonMean::PoissonMean(double mean, std::size_t kept_factors)
    : lambda(mean), log_lambda(std::log(mean)), g(std::exp(-mean)), lgam1(ln_gamma(mean + 1.0)),
      sq(std::sqrt(2.0 * mean)), factors(mean >= 12.0 ? kept_factors : 0, std::numeric_limits<double>::quiet_NaN()) {}

std::int64_t saturating_i64(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace qorv::trader
