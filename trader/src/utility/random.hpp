#pragma once
// The model's random sources and the conversions every model rule shares.
//
// Two reproducible streams (the model's own and the scheduler's) are ChaCha
// with 12 rounds, both keyed by one fixed seed, so a given configuration
// always starts with the same timers and the same first Vt interval. The
// decision step draws from a third generator keyed from the operating
// system's entropy unless the run names a seed, so decisions differ between
// runs; a run's 64-bit seed (given, or drawn and logged) keys the same
// stream again, so any run can be repeated.
//
// Stream layout: state words 0..3 the ChaCha constants, 4..11 the key (the
// seed read as eight little-endian words), 12..13 a 64-bit block counter
// (low word first), 14..15 the stream number 0. Each block yields its sixteen
// words in order; a 64-bit output is two consecutive words, the first as the
// low half, wherever they fall in the block.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace qorv::trader {

using ChaChaState = std::array<std::uint32_t, 16>;

// The ChaCha block function: `rounds` rounds (an even number) over `input`,
// then the input added word by word.
ChaChaState chacha_block(const ChaChaState& input, int rounds) noexcept;

// The fixed 32-byte seed of the model's and the scheduler's generators.
inline constexpr std::array<std::uint8_t, 32> kFixedSeed = {
    0x51, 0x4f, 0x52, 0x56, 0x2d, 0x74, 0x72, 0x61, 0x64, 0x65, 0x72, 0x2d, 0x73, 0x65, 0x65, 0x64,
    0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15, 0xf3, 0x9c, 0xc0, 0x60, 0x5c, 0xed, 0xc8, 0x34};

// A ChaCha stream generator with 12 rounds. It works out four blocks at a
// time, one to a lane of 4-wide vector arithmetic, and hands out their words
// in block order: the same stream as one block at a time, at a fraction of
// the instructions a word.
class ChaCha12Rng {
public:
    explicit ChaCha12Rng(const std::array<std::uint8_t, 32>& seed = kFixedSeed) noexcept;

    std::uint32_t next_u32() noexcept {
        if (index_ == kWords) refill();
        return words_[index_++];
    }
    std::uint64_t next_u64() noexcept {
        const std::uint64_t low = next_u32();
        const std::uint64_t high = next_u32();
        return low | (high << 32);
    }

    // Blocks worked out together, side by side in vector registers.
    static constexpr unsigned kBlocks = 8;

private:
    static constexpr unsigned kWords = 16 * kBlocks;

    void refill() noexcept;

    ChaChaState input_{};
    std::array<std::uint32_t, kWords> words_{};
    unsigned index_ = kWords;
};

// The decision step's generator: the same stream kind, keyed from entropy in
// a run. Tests may queue draws that it hands out first, to pin a decision.
class DecisionRng {
public:
    explicit DecisionRng(const std::array<std::uint8_t, 32>& seed) noexcept : stream_(seed) {}

    // The next 64-bit outputs, in order, before the keyed stream resumes.
    void script(std::vector<std::uint64_t> draws) {
        scripted_ = std::move(draws);
        next_scripted_ = 0;
    }
    std::uint64_t next_u64() noexcept {
        if (next_scripted_ < scripted_.size()) return scripted_[next_scripted_++];
        return stream_.next_u64();
    }
    std::size_t scripted_left() const noexcept { return scripted_.size() - next_scripted_; }

private:
    ChaCha12Rng stream_;
    std::vector<std::uint64_t> scripted_;
    std::size_t next_scripted_ = 0;
};

// The 64-bit output whose uniform01 is `r` (r in [0, 1), a multiple of 2^-53).
constexpr std::uint64_t draw_of(double r) noexcept {
    return static_cast<std::uint64_t>(r * 0x1.0p53) << 11;
}

// The decision generator keyed by a run's seed: the seed spread over the
// 32-byte key by SplitMix64, so that nearby seeds give unrelated streams.
DecisionRng seeded_decision_rng(std::uint64_t seed) noexcept;

// A run's seed drawn from the operating system's entropy source.
std::uint64_t entropy_seed();

// A generator keyed from the operating system's entropy source.
DecisionRng entropy_seeded_rng();

// The calling thread's decision generator, keyed from entropy on first use.
DecisionRng& thread_decision_rng();

// [0, 1): the top 53 bits of one 64-bit output.
template <class Rng>
double uniform01(Rng& rng) noexcept {
    return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}

// 1 ..= n for n >= 1, by the widening multiply with rejection of the
// uneven zone.
template <class Rng>
std::uint32_t uniform_int(Rng& rng, std::uint32_t n) noexcept {
    const std::uint32_t zone = (n << __builtin_clz(n)) - 1U;
    while (true) {
        const std::uint64_t m = static_cast<std::uint64_t>(rng.next_u32()) * n;
        if (static_cast<std::uint32_t>(m) <= zone) return static_cast<std::uint32_t>(m >> 32) + 1U;
    }
}

// Log-gamma by the six-term series with the constant 5.5.
double ln_gamma(double x) noexcept;

// Truncates a Poisson draw toward zero into 64 bits: NaN gives 0, values
// beyond the range the largest value.
std::int64_t saturating_i64(double v) noexcept;

// A Poisson mean with the terms of its draws that depend on it alone, worked
// out once: a generator that draws with few means over and over keeps one
// of these for each. Given room for them, it also keeps, from 12 on, the
// acceptance factor of each whole-number proposal below that room as the
// draws first meet it (the factor depends on the proposal alone, so a kept
// one is the very value the draw would work out).
struct PoissonMean {
    explicit PoissonMean(double mean, std::size_t kept_factors = 0);
    double lambda = 0.0;
    double log_lambda = 0.0;
    double g = 0.0;      // exp(-lambda)
    double lgam1 = 0.0;  // lnGamma(lambda + 1)
    double sq = 0.0;     // sqrt(2 lambda)
    std::vector<double> factors;  // by proposal; NaN until met
};

// tan x for 0 <= x < pi, without the library's care for the rounding mode
// and the last unit: within a relative error of 1e-14 of it, which
// kQuickTanError bounds with a wide margin. A draw that needs the exact
// tangent checks how near its result lies to a decision's edge and asks
// std::tan there.
inline double quick_tan(double x) noexcept;
inline constexpr double kQuickTanError = 1e-12;

// A Poisson variate with mean `lambda`: direct multiplication below 12,
// Lorentzian rejection from 12 on; 0 for lambda <= 0 or NaN.
template <class Rng>
std::int64_t sample_poisson(Rng& rng, PoissonMean& mean) noexcept;
template <class Rng>
std::int64_t sample_poisson(Rng& rng, double lambda) noexcept {
    PoissonMean mean(lambda);
    return sample_poisson(rng, mean);
}

}  // namespace qorv::trader

#include "utility/random_impl.hpp"
