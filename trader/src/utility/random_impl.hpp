#pragma once
// Template bodies of random.hpp; include random.hpp instead.
#include <cmath>
#include <numbers>

namespace qorv::trader {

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
        double y = 0.0;
        double em = 0.0;
        do {
            y = std::tan(std::numbers::pi * uniform01(rng));
            em = mean.sq * y + lambda;
        } while (!(em >= 0.0));
        em = std::floor(em);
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
        const double t = 0.9 * (1.0 + y * y) * factor;
        if (uniform01(rng) <= t) return saturating_i64(em);
    }
}

}  // namespace qorv::trader
