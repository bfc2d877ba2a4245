/*
 * Checks that two routes from a trader's AgentOrder to the engine's OrderInput give the same
 * value: engine_order converts it directly, while over_the_wire encodes it to bytes and decodes
 * them again. Each order passes through expect_same_as_over_the_wire, which prints its main fields
 * when difference returns a non-empty text. The orders come from three sources: chosen edge
 * values, a seeded random stream, and a model run on the shipped trader settings. The last of
 * these needs QORV_SOURCE_DIR in the environment.
 */
#include "sim/order_handover.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/trader_config.hpp"
#include "messages/order_message.hpp"
#include "model/base_model.hpp"
#include "model/zmq_bridge.hpp"

namespace qorv::sim {
namespace {

using trader::AgentOrder;

// What the engine's intake reads from the bytes the trader's bridge writes.
engine::OrderInput over_the_wire(const AgentOrder& order) {
    std::vector<std::uint8_t> bytes;
    trader::encode_submit_order(order, bytes);
    auto decoded = engine::decode_order_input(bytes);
    // ADD_FAILURE marks the test failed without leaving the function, which has to return a value.
    // The default OrderInput then goes on to the comparison, so one refused order can print two
    // failures.
    if (!decoded) ADD_FAILURE() << "the intake refused the bridge's bytes: " << decoded.error();
    return decoded ? *decoded : engine::OrderInput{};
}

// Equal field for field, the price bit for bit (a -0.0 is not a 0.0).
std::string difference(const engine::OrderInput& direct, const engine::OrderInput& wire) {
    // This has to come first: std::get below throws when the variant holds the other alternative.
    // Past this line both sides are known to hold the same one.
    if (direct.index() != wire.index()) return "one is a batch end, the other an order";
    if (const auto* a = std::get_if<engine::BatchEnd>(&direct)) {
        const auto& b = std::get<engine::BatchEnd>(wire);
        return a->timestamp == b.timestamp ? "" : "batch end timestamps differ";
    }
    const auto& a = std::get<engine::SubmitOrder>(direct);
    const auto& b = std::get<engine::SubmitOrder>(wire);
    // Comparing with == would call -0.0 and 0.0 equal, though their sign bits differ. The message
    // prints six decimals, so two prices that differ only in their lowest bits look alike in it.
    if (std::bit_cast<std::uint64_t>(a.price) != std::bit_cast<std::uint64_t>(b.price)) {
        return "price " + std::to_string(a.price) + " against " + std::to_string(b.price);
    }
    return a == b ? "" : "order " + std::to_string(a.order_id) + " differs in a field other than the price";
}

void expect_same_as_over_the_wire(const AgentOrder& order) {
    const std::string differs = difference(engine_order(order), over_the_wire(order));
    EXPECT_TRUE(differs.empty()) << "order_id=" << order.order_id << " trader_id=" << order.trader_id
                                 << " code=" << order.order_type_code << " price=" << order.price << ": " << differs;
}

// Gives a valid order with fixed small values in the fields its callers don't choose. It leaves
// order_type_code alone; the cases that need a certain code set it afterwards.
AgentOrder order(std::uint64_t order_id, trader::Side side, trader::MarketLimit market_limit, double price) {
    AgentOrder o;
    o.order_id = order_id;
    o.trader_id = 17;
    o.stock_id = 0;
    o.side = side;
    o.quantity = 1;
    o.price = price;
    o.market_limit = market_limit;
    o.timestamp = 4321;
    return o;
}

TEST(OrderHandover, every_kind_of_order_and_every_edge_value_equals_what_the_intake_reads_from_its_bytes) {
    using trader::MarketLimit;
    using trader::Side;
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<AgentOrder> cases = {
        order(1, Side::Buy, MarketLimit::Limit, 4990.5),
        order(2, Side::Sell, MarketLimit::Limit, 5003.0),
        order(3, Side::Buy, MarketLimit::Market, 0.0),
        order(4, Side::Sell, MarketLimit::Market, 0.0),
        order(5, Side::Buy, MarketLimit::Limit, -0.0),
        order(6, Side::Buy, MarketLimit::Limit, std::numeric_limits<double>::quiet_NaN()),
        order(7, Side::Sell, MarketLimit::Limit, inf),
        order(8, Side::Sell, MarketLimit::Limit, -inf),
        order(9, Side::Buy, MarketLimit::Limit, std::numeric_limits<double>::denorm_min()),
        order(10, Side::Buy, MarketLimit::Limit, -12.25),
        order(11, Side::Buy, MarketLimit::Limit, std::numeric_limits<double>::max()),
        order(12, Side::Buy, MarketLimit::Limit, 5000.0),
    };
    // Takes the order by value, so plain stays as it was and each case added this way differs from
    // it in a single field. A failure then points at that field.
    const auto with = [&](AgentOrder o, auto change) {
        change(o);
        cases.push_back(o);
    };
    const AgentOrder plain = order(20, Side::Buy, MarketLimit::Limit, 5000.0);
    with(plain, [](AgentOrder& o) { o.order_type_code = 1; });    // a withdrawal
    with(plain, [](AgentOrder& o) { o.order_type_code = 100; });  // reads as a batch end
    // 356 is 256 + 100 and 257 is 256 + 1. A direct conversion that compared the whole 64-bit code
    // would miss both, while the single byte on the wire reads 100 and 1.
    with(plain, [](AgentOrder& o) { o.order_type_code = 356; });  // 100 in its one byte
    with(plain, [](AgentOrder& o) { o.order_type_code = 257; });  // 1 in its one byte
    with(plain, [](AgentOrder& o) { o.order_type_code = std::numeric_limits<std::uint64_t>::max(); });
    // The low 32 bits of this id are 5, so a route that cut the id to 32 bits would give 5 where
    // the other gives 4294967301.
    with(plain, [](AgentOrder& o) { o.trader_id = (std::uint64_t{1} << 32) + 5; });
    with(plain, [](AgentOrder& o) { o.trader_id = std::numeric_limits<std::uint64_t>::max(); });
    with(plain, [](AgentOrder& o) { o.order_id = std::numeric_limits<std::uint64_t>::max(); });
    with(plain, [](AgentOrder& o) { o.order_id = 0; });
    with(plain, [](AgentOrder& o) { o.stock_id = std::numeric_limits<std::uint16_t>::max(); });
    with(plain, [](AgentOrder& o) { o.quantity = 0; });
    with(plain, [](AgentOrder& o) { o.quantity = std::numeric_limits<std::uint32_t>::max(); });
    with(plain, [](AgentOrder& o) { o.timestamp = std::numeric_limits<std::uint64_t>::max(); });
    with(plain, [](AgentOrder& o) { o.timestamp = 0; });
    for (const AgentOrder& o : cases) expect_same_as_over_the_wire(o);
}

TEST(OrderHandover, twenty_thousand_random_orders_equal_what_the_intake_reads_from_their_bytes) {
    // The seed is fixed and the standard defines this generator's output, so a failing order comes
    // up again at the same i.
    std::mt19937_64 draw(20261216);
    // Draws from 0 to limit, both included, in limit's own type. The sum is done in 64 bits, so
    // 65535 + 1 is 65536 and does not wrap to 0. The largest 64-bit limit would wrap and divide by
    // zero, which is why full-range fields call draw() directly.
    const auto any = [&](auto limit) { return static_cast<decltype(limit)>(draw() % (std::uint64_t{limit} + 1)); };
    for (int i = 0; i < 20000; ++i) {
        AgentOrder o;
        o.order_id = draw();
        // Even rounds take an id up to 40000, odd rounds any 64 bits. The timestamp below splits
        // on the same parity.
        o.trader_id = i % 2 == 0 ? any(std::uint64_t{40000}) : draw();
        o.stock_id = any(std::uint16_t{65535});
        o.side = draw() % 2 == 0 ? trader::Side::Buy : trader::Side::Sell;
        o.quantity = static_cast<std::uint32_t>(draw());
        // Any bits at all, NaNs and infinities included, beside prices on a grid.
        o.price = i % 3 == 0 ? std::bit_cast<double>(draw()) : static_cast<double>(any(std::uint64_t{1000000})) / 100;
        o.market_limit = draw() % 2 == 0 ? trader::MarketLimit::Limit : trader::MarketLimit::Market;
        o.timestamp = i % 2 == 0 ? any(std::uint64_t{1} << 24) : draw();
        // Every fifth order gets an arbitrary 64-bit code; the others get 0, 1 or 2, so that
        // ordinary codes make up the bulk.
        o.order_type_code = i % 5 == 0 ? draw() : any(std::uint64_t{2});
        expect_same_as_over_the_wire(o);
        // Stops at the first order that differs; one cause could otherwise print thousands of
        // failures.
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(OrderHandover, the_orders_of_a_run_of_the_shipped_model_equal_what_the_intake_reads_from_their_bytes) {
    const char* source = std::getenv("QORV_SOURCE_DIR");
    // Must be fatal, as building a std::string from a null pointer below is undefined.
    ASSERT_NE(source, nullptr) << "QORV_SOURCE_DIR is not set";
    auto config = trader::read_trader_config(std::string(source) + "/config/trader.toml");
    ASSERT_TRUE(config) << config.error();
    trader::BaseModel model = trader::new_base_model(*config);
    trader::DecisionRng decisions = trader::seeded_decision_rng(42);
    std::vector<trader::SchedulerEvent> events;
    std::uint64_t orders = 0;
    std::uint64_t withdrawals = 0;
    // Each pass advances the model and lets it answer every event it produced. An event that leads
    // to no order gives an empty optional and is skipped.
    while (model.sim_time < 12000) {
        trader::next_event_and_advance(model, events);
        for (const trader::SchedulerEvent& event : events) {
            if (auto o = trader::agent_step(model, event, decisions)) {
                ++orders;
                withdrawals += o->order_type_code == 1;
                expect_same_as_over_the_wire(*o);
            }
        }
        events.clear();
        if (::testing::Test::HasFailure()) return;
    }
    // Without these two floors the test would also pass on a run that made no orders, having
    // compared nothing.
    EXPECT_GT(orders, 1000U);
    EXPECT_GT(withdrawals, 50U) << "the run made too few withdrawals to say anything of them";
}

}  // namespace
}  // namespace qorv::sim
