#pragma once
// Random fills for the market data's differential tests: several to a tick,
// a few ticks apart, a window apart or more, now and then a reset, one side
// leading for a while so that the flow ratios reach past every threshold;
// and the lengths the tests trim by: often, never, down to nothing.
#include <cstdint>
#include <random>
#include <utility>

#include "data_interface/market_data.hpp"

namespace qorv::trader::test {

inline constexpr std::pair<std::uint64_t, std::uint64_t> kTrimLengths[] = {{300, 500}, {3, 5}, {5, 3},
                                                                          {0, 4},     {0, 0}, {40, 40}};

struct RandomFill {
    std::uint64_t tick = 0;
    double price = 0.0;
    std::int32_t buyer_id = 0;
    bool buy_initiated = false;
    bool after_reset = false;  // the market data were cleared before it
};

class RandomFills {
public:
    explicit RandomFills(std::uint64_t seed) : draw_(seed) {}

    RandomFill next() {
        RandomFill f;
        if (draw_() % 2000 == 0) {
            f.after_reset = true;
            tick_ = 0;
        }
        const std::uint64_t gap = draw_() % 4;
        tick_ += gap == 0 ? 0 : gap == 1 ? 1 + draw_() % 5 : gap == 2 ? 1 + draw_() % 60 : 200 + draw_() % 100;
        f.tick = tick_;
        f.price = 90.0 + static_cast<double>(draw_() % 400) * 0.25;
        f.buyer_id = static_cast<std::int32_t>(draw_() % 50);
        f.buy_initiated = draw_() % 8 < ((++count_ / 500) % 2 == 0 ? 7U : 2U);
        return f;
    }

    // Adds the next fill to `market`, clearing it first when the fill says
    // so.
    RandomFill add_to(MarketData& market) {
        const RandomFill f = next();
        if (f.after_reset) market.clear();
        market.add_fill(f.tick, f.price, f.buyer_id, 7, f.buy_initiated);
        return f;
    }

    std::mt19937_64& draw() { return draw_; }

private:
    std::mt19937_64 draw_;
    std::uint64_t tick_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace qorv::trader::test
