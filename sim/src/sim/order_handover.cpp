#include "sim/order_handover.hpp"

#include <cmath>

namespace qorv::sim {

engine::OrderInput engine_order(const trader::AgentOrder& order) noexcept {
    // The wire form carries the code in one byte, and one byte's worth of
    // code 100 marks a batch end, whatever else the message holds.
    const auto code = static_cast<std::uint8_t>(order.order_type_code);
    if (code == engine::order_type_batch_end) return engine::BatchEnd{order.timestamp};
    engine::SubmitOrder submit;
    submit.order_id = order.order_id;
    // The wire form carries the trader in 32 bits.
    submit.trader_id = static_cast<std::uint32_t>(order.trader_id);
    submit.stock_id = order.stock_id;
    submit.side = order.side == trader::Side::Sell ? engine::Side::Sell : engine::Side::Buy;
    submit.market_limit =
        order.market_limit == trader::MarketLimit::Market ? engine::MarketLimit::Market : engine::MarketLimit::Limit;
    submit.order_type_code = code;
    // A price that is not finite travels as nil, which the intake reads as
    // no price.
    submit.price = std::isfinite(order.price) ? order.price : 0.0;
    submit.quantity = order.quantity;
    submit.timestamp = order.timestamp;
    return submit;
}

}  // namespace qorv::sim
