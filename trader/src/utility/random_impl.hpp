#pragma once
// Template bodies of random.hpp; include random.hpp instead.
#include <cmath>
#include <numbers>

namespace qorv::trader {

template <class Rng>
std::int64_t sample_poisson(Rng& rng, const PoissonMean& mean) noexcept {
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
        double y = 0.0;
        double em = 0.0;
        do {
            y = std::tan(std::numbers::pi * uniform01(rng));
            em = mean.sq * y + lambda;
        } while (!(em >= 0.0));
        em = std::floor(em);
        const double t = 0.9 * (1.0 + y * y) *
                         std::exp(em * mean.log_lambda - ln_gamma_after(em) - (lambda * mean.log_lambda - mean.lgam1));
        if (uniform01(rng) <= t) return saturating_i64(em);
    }
}

}  // namespace qorv::trader
