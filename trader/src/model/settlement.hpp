#pragma once
// What one engine feedback frame does to the population: the book picture
// is replaced, every refusal closes the refused order's records or, for a
// refused withdrawal, keeps the order live, every fill moves cash, shares
// and ownership and feeds the market windows, every fill or unfilled end
// closes the records of the orders involved and teaches the beliefs, and
// every fill re-arms the scheduler for the share and its buyer.
#include <string_view>

#include "data_interface/feedback_decoder.hpp"
#include "model/base_model.hpp"

namespace qorv::trader {

inline constexpr std::string_view kStrategyTarget = "qorv_trader::strategy::strategy";

// Result codes of a trade record as the trader reads them.
inline constexpr std::int32_t kSellEndedUnfilled = -1;
inline constexpr std::int32_t kBuyEndedUnfilled = -2;
inline constexpr std::int32_t kSellCancelFailed = -5;
inline constexpr std::int32_t kBuyCancelFailed = -6;
inline constexpr std::int32_t kSellMarketFailed = -9;
inline constexpr std::int32_t kBuyMarketFailed = -10;

void settle_feedback(BaseModel& model, const FeedbackFrame& feedback);

// The run loop went on without the answer to the withdrawal of `order_id`.
// It may have been dropped (an engine matching a call auction drops what
// comes meanwhile), so the order may still be live: it is withdrawn again,
// as a refused withdrawal is, unless its answer comes first.
void note_unanswered_withdrawal(BaseModel& model, std::uint64_t order_id);

}  // namespace qorv::trader
