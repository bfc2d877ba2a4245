#include "utility/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace qorv::trader {
namespace {

ChaChaState state_of(const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
                     const std::array<std::uint32_t, 3>& nonce) {
    ChaChaState s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) s[4 + i] = key[i];
    s[12] = counter;
    for (int i = 0; i < 3; ++i) s[13 + i] = nonce[i];
    return s;
}

struct BlockVector {
    const char* name;
    std::array<std::uint32_t, 8> key;
    std::uint32_t counter;
    std::array<std::uint32_t, 3> nonce;
    ChaChaState expected;
};

// Published 20-round block-function vectors: the counter-1 block with the
// 00..1f key, and the all-zero key, nonce and counter block.
const BlockVector kBlockVectors[] = {
    {"key 00..1f, counter 1",
     {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c},
     1,
     {0x09000000, 0x4a000000, 0x00000000},
     {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3, 0x466482d2,
      0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2}},
    {"all zero",
     {},
     0,
     {},
     {0xade0b876, 0x903df1a0, 0xe56a5d40, 0x28bd8653, 0xb819d2bd, 0x1aed8da0, 0xccef36a8, 0xc70d778b, 0x7c5941da,
      0x8d485751, 0x3fe02477, 0x374ad8b8, 0xf4b8436a, 0x1ca11815, 0x69b687c3, 0x8665eeb2}},
};

TEST(ChaChaBlock, twenty_rounds_reproduce_the_published_vectors) {
    for (const BlockVector& v : kBlockVectors) {
        EXPECT_EQ(chacha_block(state_of(v.key, v.counter, v.nonce), 20), v.expected) << v.name;
    }
}

TEST(ChaCha12Rng, twelve_round_stream_is_the_block_function_over_the_seed_and_a_counter) {
    ChaCha12Rng rng;
    ChaChaState input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) {
        input[4 + i] = static_cast<std::uint32_t>(kFixedSeed[4 * i]) | kFixedSeed[4 * i + 1] << 8 |
                       kFixedSeed[4 * i + 2] << 16 | static_cast<std::uint32_t>(kFixedSeed[4 * i + 3]) << 24;
    }
    // Across the ends of the generator's batches of blocks too.
    for (std::uint32_t block = 0; block < 2 * ChaCha12Rng::kBlocks + 5; ++block) {
        input[12] = block;
        const ChaChaState expected = chacha_block(input, 12);
        for (int w = 0; w < 16; ++w) ASSERT_EQ(rng.next_u32(), expected[w]) << "block " << block << " word " << w;
    }
}

TEST(ChaCha12Rng, generators_from_the_fixed_seed_give_the_same_stream) {
    ChaCha12Rng a;
    ChaCha12Rng b;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
}

TEST(ChaCha12Rng, sixty_four_bit_output_is_two_words_low_first_across_block_edges) {
    ChaCha12Rng words;
    ChaCha12Rng wide;
    words.next_u32();  // misalign so one 64-bit draw straddles the block edge
    wide.next_u32();
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t low = words.next_u32();
        const std::uint64_t high = words.next_u32();
        ASSERT_EQ(wide.next_u64(), low | high << 32) << i;
    }
}

TEST(Uniform01, is_the_top_53_bits_scaled_into_the_unit_interval) {
    DecisionRng rng(kFixedSeed);
    rng.script({0, ~std::uint64_t{0}, draw_of(0.25)});
    EXPECT_EQ(uniform01(rng), 0.0);
    EXPECT_EQ(uniform01(rng), 1.0 - 0x1.0p-53);
    EXPECT_EQ(uniform01(rng), 0.25);
}

TEST(UniformInt, n_of_one_always_gives_one) {
    ChaCha12Rng rng;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(uniform_int(rng, 1), 1U);
}

TEST(UniformInt, stays_within_one_to_n_and_reaches_both_ends) {
    ChaCha12Rng rng;
    for (const std::uint32_t n : {2U, 3U, 7U, 2400U}) {
        std::uint32_t lo = n;
        std::uint32_t hi = 0;
        for (int i = 0; i < 100000; ++i) {
            const std::uint32_t v = uniform_int(rng, n);
            ASSERT_GE(v, 1U);
            ASSERT_LE(v, n);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        EXPECT_EQ(lo, 1U) << n;
        EXPECT_EQ(hi, n) << n;
    }
}

TEST(UniformInt, rejects_draws_in_the_uneven_zone) {
    // n = 3: zone = (3 << 30) - 1; a draw whose low product half lies above
    // it is redrawn. v = 0xFFFFFFFF gives m low = 0xFFFFFFFD > zone.
    struct Fixed {
        std::vector<std::uint32_t> words;
        std::size_t next = 0;
        std::uint32_t next_u32() { return words[next++]; }
    } rng{{0xFFFFFFFFU, 0x00000000U}};
    EXPECT_EQ(uniform_int(rng, 3), 1U);
    EXPECT_EQ(rng.next, 2U);
}

TEST(SamplePoisson, non_positive_or_nan_mean_gives_zero_without_drawing) {
    for (const double lambda : {0.0, -1.0, -1e300, std::numeric_limits<double>::quiet_NaN()}) {
        ChaCha12Rng rng;
        ChaCha12Rng untouched;
        EXPECT_EQ(sample_poisson(rng, lambda), 0) << lambda;
        EXPECT_EQ(rng.next_u64(), untouched.next_u64()) << lambda;
    }
}

TEST(SamplePoisson, mean_and_variance_match_lambda_on_both_methods) {
    constexpr int kDraws = 200000;
    for (const double lambda : {2.5, 30.0, 240.0}) {
        ChaCha12Rng rng;
        double sum = 0.0;
        double sum_sq = 0.0;
        for (int i = 0; i < kDraws; ++i) {
            const auto k = static_cast<double>(sample_poisson(rng, lambda));
            ASSERT_GE(k, 0.0) << lambda;
            sum += k;
            sum_sq += k * k;
        }
        const double mean = sum / kDraws;
        const double variance = sum_sq / kDraws - mean * mean;
        // Five standard errors of each estimate.
        EXPECT_NEAR(mean, lambda, 5.0 * std::sqrt(lambda / kDraws)) << lambda;
        EXPECT_NEAR(variance, lambda, 5.0 * lambda * std::sqrt(2.0 / kDraws) + 5.0 * std::sqrt(lambda / kDraws))
            << lambda;
    }
}

TEST(SamplePoisson, same_generator_state_gives_the_same_variates) {
    ChaCha12Rng a;
    ChaCha12Rng b;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(sample_poisson(a, 30.0), sample_poisson(b, 30.0));
}

// The sampler as the rule reads, every term worked out at every draw: the
// sampler with its mean's terms worked out once and its acceptance factors
// kept must give the same variate, draw for draw, and leave the generator in
// the same state, means on both methods and proposals beyond the kept
// factors included.
template <class Rng>
std::int64_t plain_poisson(Rng& rng, double lambda) {
    if (!(lambda > 0.0)) return 0;
    const double log_lambda = std::log(lambda);
    const double g = std::exp(-lambda);
    const double lgam1 = ln_gamma(lambda + 1.0);
    if (lambda < 12.0) {
        double p = 1.0;
        std::int64_t k = 0;
        do {
            p *= uniform01(rng);
            ++k;
        } while (p > g);
        return k - 1;
    }
    while (true) {
        double y = 0.0;
        double em = 0.0;
        do {
            y = std::tan(std::numbers::pi * uniform01(rng));
            em = std::sqrt(2.0 * lambda) * y + lambda;
        } while (!(em >= 0.0));
        em = std::floor(em);
        const double t =
            0.9 * (1.0 + y * y) * std::exp(em * log_lambda - ln_gamma(em + 1.0) - (lambda * log_lambda - lgam1));
        if (uniform01(rng) <= t) return saturating_i64(em);
    }
}

TEST(SamplePoisson, means_worked_out_once_give_the_variates_of_the_plain_rule) {
    for (const double lambda : {0.0, 0.3, 2.5, 11.999, 12.0, 30.0, 240.0, 2400.0, 5000.0, 1e6, 5.4e8}) {
        ChaCha12Rng fast;
        ChaCha12Rng plain;
        PoissonMean mean(lambda, 4096);
        for (int i = 0; i < 200000; ++i) {
            ASSERT_EQ(sample_poisson(fast, mean), plain_poisson(plain, lambda)) << lambda << " draw " << i;
        }
        ASSERT_EQ(fast.next_u64(), plain.next_u64()) << lambda;
    }
}

// The quick tangent against the library's over the whole range the sampler
// draws from, the ends and the pole's neighbourhood included: its error must
// lie far inside the bound the sampler's checks assume.
TEST(QuickTan, stays_far_inside_its_error_bound_over_zero_to_pi) {
    std::vector<double> xs;
    ChaCha12Rng rng;
    for (int i = 0; i < 2'000'000; ++i) xs.push_back(std::numbers::pi * uniform01(rng));
    for (const double edge : {0.0, 0.25 * std::numbers::pi, 0.5 * std::numbers::pi, 0.75 * std::numbers::pi,
                              std::numbers::pi}) {
        double x = edge;
        for (int i = 0; i < 64; ++i) {
            xs.push_back(x);
            x = std::nextafter(x, 0.0);
        }
        x = edge;
        for (int i = 0; i < 64; ++i) xs.push_back(x = std::nextafter(x, 4.0));
    }
    double worst = 0.0;
    for (const double x : xs) {
        if (x < 0.0 || x >= std::numbers::pi) continue;
        const double exact = std::tan(x);
        const double error = exact == 0.0 ? std::fabs(quick_tan(x)) : std::fabs(quick_tan(x) - exact) / std::fabs(exact);
        ASSERT_LT(error, kQuickTanError / 100.0) << "x = " << x;
        worst = std::max(worst, error);
    }
    EXPECT_LT(worst, 1e-14);
}

TEST(DistanceToWhole, is_the_distance_to_the_nearest_whole_number_or_zero_where_not_worked_out) {
    const struct {
        double v;
        double distance;
    } cases[] = {{0.0, 0.0},       {-0.0, 0.0},      {0.25, 0.25},          {0.75, 0.25},
                 {-0.75, 0.25},    {2.5, 0.5},       {240.0, 0.0},          {239.9999, 0.0001},
                 {-12.125, 0.125}, {0x1p51 - 0.5, 0.5}, {0x1p51, 0.0},      {1e300, 0.0},
                 {std::numeric_limits<double>::infinity(), 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}};
    for (const auto& c : cases) EXPECT_NEAR(distance_to_whole(c.v), c.distance, 1e-12) << c.v;
    // Next to a whole number, the few units in the last place it lies off.
    EXPECT_EQ(distance_to_whole(std::nextafter(17.0, 18.0)), std::nextafter(17.0, 18.0) - 17.0);
    EXPECT_EQ(distance_to_whole(std::nextafter(17.0, 16.0)), 17.0 - std::nextafter(17.0, 16.0));
}

// A generator that gives the 64-bit outputs it was handed, then zeros: a
// uniform variate of 0 proposes the mean itself and accepts it, so a draw
// that runs past the script still ends.
struct ScriptedRng {
    std::vector<std::uint64_t> outputs;
    std::size_t taken = 0;
    std::uint64_t next_u64() noexcept { return taken < outputs.size() ? outputs[taken++] : 0; }
};

// The output whose uniform variate is the 53-bit fraction `bits`.
std::uint64_t output_of(std::uint64_t bits) { return bits << 11; }

// Proposals steered to land right at a whole number (and at zero), and
// acceptance variates right at their bound, where the quick tangent alone
// could decide otherwise than the library's: the sampler must give the plain
// rule's variate there and take as many outputs.
TEST(SamplePoisson, proposals_and_acceptances_at_their_edges_give_the_variates_of_the_plain_rule) {
    constexpr double two53 = 9007199254740992.0;
    for (const double lambda : {12.0, 30.0, 240.0, 2400.0, 1e6}) {
        PoissonMean mean(lambda, 4096);
        const double sq = std::sqrt(2.0 * lambda);
        std::vector<double> wholes;
        for (int j = -60; j <= 60; ++j) wholes.push_back(std::floor(lambda) + j * std::max(1.0, sq / 8.0));
        wholes.push_back(0.0);
        wholes.push_back(std::floor(lambda) * 40.0);
        for (const double whole : wholes) {
            if (whole < 0.0) continue;
            const double angle = std::atan((whole - lambda) / sq) / std::numbers::pi;
            const auto at = static_cast<std::int64_t>(std::llround((angle < 0.0 ? angle + 1.0 : angle) * two53));
            for (std::int64_t d = -4; d <= 4; ++d) {
                const auto bits = static_cast<std::uint64_t>(std::clamp<std::int64_t>(at + d, 0, (1LL << 53) - 1));
                // The acceptance bound of this proposal by the plain rule, and
                // variates at it and a few units either side.
                const double y = std::tan(std::numbers::pi * (static_cast<double>(bits) / two53));
                const double em = std::floor(sq * y + lambda);
                const double t = 0.9 * (1.0 + y * y) *
                                 std::exp(em * std::log(lambda) - ln_gamma(em + 1.0) -
                                          (lambda * std::log(lambda) - ln_gamma(lambda + 1.0)));
                const auto t_bits = static_cast<std::int64_t>(std::min(t, 1.0) * two53);
                for (std::int64_t e = -3; e <= 3; ++e) {
                    const auto u_bits = static_cast<std::uint64_t>(std::clamp<std::int64_t>(t_bits + e, 0, (1LL << 53) - 1));
                    ScriptedRng fast{{output_of(bits), output_of(u_bits)}};
                    ScriptedRng plain = fast;
                    ASSERT_EQ(sample_poisson(fast, mean), plain_poisson(plain, lambda))
                        << lambda << " proposal bits " << bits << " acceptance bits " << u_bits;
                    ASSERT_EQ(fast.taken, plain.taken) << lambda << " proposal bits " << bits;
                }
            }
        }
    }
}

TEST(LnGamma, agrees_with_the_library_log_gamma) {
    for (const double x : {0.5, 1.0, 2.0, 3.5, 13.0, 31.0, 241.0, 1000.0}) {
        EXPECT_NEAR(ln_gamma(x), std::lgamma(x), 1e-9 * std::max(1.0, std::fabs(std::lgamma(x)))) << x;
    }
}

TEST(SaturatingI64, truncates_toward_zero_and_saturates) {
    EXPECT_EQ(saturating_i64(2.9), 2);
    EXPECT_EQ(saturating_i64(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(saturating_i64(1e19), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_i64(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::max());
}

TEST(DecisionRng, entropy_keyed_generators_differ) {
    DecisionRng a = entropy_seeded_rng();
    DecisionRng b = entropy_seeded_rng();
    EXPECT_NE(a.next_u64(), b.next_u64());
}

TEST(DecisionRng, a_runs_seed_keys_the_same_stream_every_time_and_nearby_seeds_unrelated_ones) {
    std::vector<std::vector<std::uint64_t>> streams;
    for (const std::uint64_t seed : {0ULL, 0ULL, 1ULL, 2ULL, 0xFFFFFFFFFFFFFFFFULL}) {
        DecisionRng rng = seeded_decision_rng(seed);
        std::vector<std::uint64_t> draws;
        for (int i = 0; i < 64; ++i) draws.push_back(rng.next_u64());
        streams.push_back(draws);
    }
    EXPECT_EQ(streams[0], streams[1]);
    for (std::size_t i = 1; i < streams.size(); ++i) {
        for (std::size_t j = i + 1; j < streams.size(); ++j) {
            int equal = 0;
            for (std::size_t k = 0; k < 64; ++k) equal += streams[i][k] == streams[j][k];
            EXPECT_EQ(equal, 0) << "seeds " << i << " and " << j << " share draws";
        }
    }
}

TEST(DecisionRng, entropy_seeds_differ) { EXPECT_NE(entropy_seed(), entropy_seed()); }

TEST(DecisionRng, scripted_draws_come_first_then_the_keyed_stream) {
    DecisionRng scripted(kFixedSeed);
    DecisionRng plain(kFixedSeed);
    scripted.script({7, 8});
    EXPECT_EQ(scripted.next_u64(), 7U);
    EXPECT_EQ(scripted.next_u64(), 8U);
    EXPECT_EQ(scripted.next_u64(), plain.next_u64());
}

}  // namespace
}  // namespace qorv::trader
