#pragma once
// The coarse, discrete description of the market that beliefs are keyed by:
// six codes (trade count, price change, mispricing, spread, depth imbalance,
// flow imbalance), each bucketed from the trader's own book copy and the
// windows of recent fills.
#include <array>
#include <cstdint>

#include "data_interface/market_data.hpp"

namespace qorv::trader {

using SysState = std::array<std::int32_t, 6>;

// A position whose data is missing.
inline constexpr std::int32_t kMissingCode = 999999999;
inline constexpr SysState kUnsetSysState = {kMissingCode, kMissingCode, kMissingCode,
                                            kMissingCode, kMissingCode, kMissingCode};

// One pass over the ladder; the fills come from the market data's window,
// kept as fills come, so the cost does not grow with the trades.
SysState encode_system_state(const PriceLadder& ladder, const MarketData& market, double vt,
                             std::uint64_t sim_time);

// The bucket codes, exposed for the tables that pin their edges.
std::int32_t mispricing_code(double diff) noexcept;
std::int32_t price_change_code(double change) noexcept;
std::int32_t trade_count_code(double count) noexcept;
std::int32_t spread_code(double spread) noexcept;

}  // namespace qorv::trader
