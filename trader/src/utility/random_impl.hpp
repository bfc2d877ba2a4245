#pragma once
// Template bodies of random.hpp; include random.hpp instead.
#include <algorithm>
#include <cmath>
#include <numbers>

namespace qorv::trader {

inline double quick_tan(double x) noexcept {
    // pi and pi/2 as the nearest double and the rest, so that x less either
    // is exact (x lies within a factor of two of it) but for the small rest.
    constexpr double pi_hi = 3.141592653589793;
    constexpr double pi_lo = 1.2246467991473532e-16;
    constexpr double half_pi_hi = 1.5707963267948966;
    constexpr double half_pi_lo = 6.123233995736766e-17;
    bool cotangent = false;
    double r = x;
    if (x > 0.75 * pi_hi) {
        r = (x - pi_hi) - pi_lo;
    } else if (x > 0.25 * pi_hi) {
        r = (x - half_pi_hi) - half_pi_lo;
        cotangent = true;
    }
    // tan r = r p(z) / q(z), z = r^2, for |r| <= pi/4: the eighth convergent
    // of Lambert's continued fraction r / (1 - z / (3 - z / (5 - ...))).
    const double z = r * r;
    const double p = r * (1.0 + z * (-7.0 / 51.0 + z * (1.0 / 255.0 + z * (-2.0 / 69615.0 + z * (1.0 / 34459425.0)))));
    const double q = 1.0 + z * (-8.0 / 17.0 + z * (7.0 / 255.0 + z * (-4.0 / 9945.0 + z * (1.0 / 765765.0))));
    // tan(r + pi/2) = -cot r.
    return cotangent ? -q / p : p / q;
}

// |v - the nearest whole number|; 0 from 2^51 on (and for NaN), where it
// is not worked out: a caller asking how near v lies to one then takes the
// careful way. Adding and taking away 1.5 * 2^52 gives a whole number next
// to v, in any rounding mode, without std::round's library call.
inline double distance_to_whole(double v) noexcept {
    constexpr double shift = 0x1.8p52;
    if (!(std::fabs(v) < 0x1p51)) return 0.0;
    const double d = std::fabs(v - ((v + shift) - shift));
    return std::min(d, 1.0 - d);
}

template <class Rng>
std::int64_t sample_poisson(Rng& rng, PoissonMean& mean) noexcept {
    const double lambda = mean.lambda;
    if (!(lambda > 0.0)) return 0;
    if (lambda < 12.0) {
        double p = 1.0;
        std::int64_t k = 0;
        do {
            p *= uniform01(rng);
            ++k;
        } while (p > mean.g);
        return k - 1;
    }
    while (true) {
        double x = 0.0;
        double y = 0.0;
        double em = 0.0;
        // Whether y is the library's tangent or the quick one, which decides
        // the same proposal and acceptance wherever the result is not within
        // its error of a whole number or of the acceptance bound.
        bool exact = false;
        do {
            x = std::numbers::pi * uniform01(rng);
            y = quick_tan(x);
            em = mean.sq * y + lambda;
            exact = !(distance_to_whole(em) > kQuickTanError * (std::fabs(mean.sq * y) + std::fabs(em)));
            if (exact) {
                y = std::tan(x);
                em = mean.sq * y + lambda;
            }
        } while (!(em >= 0.0));
        // floor without the library call: em >= 0 here, where dropping the
        // fraction is the floor, and from 2^52 on every double is whole.
        if (em < 0x1p52) em = static_cast<double>(static_cast<std::int64_t>(em));
        const auto factor_of = [&] {
            return std::exp(em * mean.log_lambda - ln_gamma(em + 1.0) - (lambda * mean.log_lambda - mean.lgam1));
        };
        double factor = 0.0;
        if (em < static_cast<double>(mean.factors.size())) {
            double& kept = mean.factors[static_cast<std::size_t>(em)];
            if (std::isnan(kept)) kept = factor_of();
            factor = kept;
        } else {
            factor = factor_of();
        }
        double t = 0.9 * (1.0 + y * y) * factor;
        const double u = uniform01(rng);
        if (!exact && !(std::fabs(u - t) > kQuickTanError * t)) {
            y = std::tan(x);
            t = 0.9 * (1.0 + y * y) * factor;
        }
        if (u <= t) return saturating_i64(em);
    }
}

}  // namespace qorv::trader
