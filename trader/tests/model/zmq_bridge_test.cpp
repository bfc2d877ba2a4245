/*
 * Checks the MessagePack bytes of orders and batch ends, then how ZmqBridge behaves before, during
 * and after a connection. The encoders fill a vector given by the caller, which is decoded with
 * nlohmann::json and, where the number's width matters, searched byte by byte. The bridge tests
 * start no peer.
 */
#include "model/zmq_bridge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace qorv::trader {
namespace {

TEST(EncodeSubmitOrder, nine_entries_in_key_order_with_a_float64_price) {
    AgentOrder order;
    order.order_id = 0x1234;
    order.trader_id = (std::uint64_t{1} << 32) + 7;  // kept to 32 bits
    order.stock_id = 0;
    order.side = Side::Sell;
    order.quantity = 1;
    order.price = 2.5;
    order.timestamp = 300;
    std::vector<std::uint8_t> bytes;
    encode_submit_order(order, bytes);
    const nlohmann::json decoded = nlohmann::json::from_msgpack(bytes);
    EXPECT_EQ(decoded, (nlohmann::json{{"market_limit", "l"}, {"order_id", 0x1234}, {"order_type_code", 0},
                                       {"price", 2.5}, {"quantity", 1}, {"side", "s"}, {"stock_id", 0},
                                       {"timestamp", 300}, {"trader_id", 7}}));
    // 2.5 must travel as float 64 (0xcb), never narrowed to float 32.
    const std::vector<std::uint8_t> price = {0xa5, 'p', 'r', 'i', 'c', 'e', 0xcb, 0x40, 0x04, 0, 0, 0, 0, 0, 0};
    // The decoded comparison can't tell the widths apart, since 2.5 is exact in both, so the raw
    // bytes are searched: 0xa5 opens a five-character string, 0xcb a float 64.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), price.begin(), price.end()), bytes.end());
    // 0x89 is the MessagePack header of a map with nine entries.
    EXPECT_EQ(bytes[0], 0x89);
}

// MessagePack could carry NaN and infinity as floats; the encoder writes nil instead, so the
// reader gets no number to calculate with.
TEST(EncodeSubmitOrder, a_price_that_is_not_finite_goes_out_as_nil) {
    for (const double p : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        AgentOrder order;
        order.price = p;
        std::vector<std::uint8_t> bytes;
        encode_submit_order(order, bytes);
        EXPECT_TRUE(nlohmann::json::from_msgpack(bytes)["price"].is_null());
    }
}

TEST(EncodeBatchEnd, a_batch_end_is_code_100_with_its_stamp) {
    std::vector<std::uint8_t> bytes;
    encode_batch_end(936'000, bytes);
    // The whole object is compared, so a batch end with additional fields would fail too.
    EXPECT_EQ(nlohmann::json::from_msgpack(bytes), (nlohmann::json{{"order_type_code", 100}, {"timestamp", 936'000}}));
}

// Sends report the refusal as an error text, while the feedback calls just return false or 0. A
// caller that polls for feedback therefore can't tell a missing connection from a quiet one by the
// result alone.
TEST(ZmqBridge, every_operation_before_connect_is_refused_without_a_socket) {
    ZmqBridge bridge("127.0.0.1", 1, 2, 3);
    EXPECT_FALSE(bridge.connected());
    EXPECT_EQ(bridge.send_order(AgentOrder{}).error(), "ZMQ Bridge not connected");
    EXPECT_EQ(bridge.send_batch_end(1).error(), "ZMQ Bridge not connected");
    EXPECT_EQ(bridge.send_command("Reset").error(), "ZMQ Bridge not connected");
    EXPECT_EQ(bridge.send_param_command({{"SetIntakeMode", {{"mode", "single"}}}}).error(),
              "ZMQ Bridge not connected");
    FeedbackFrame frame;
    EXPECT_FALSE(bridge.recv_feedback(frame));
    EXPECT_FALSE(bridge.try_recv_feedback(frame));
    EXPECT_EQ(bridge.drain_feedback(), 0U);
}

// ZeroMQ connects TCP sockets in the background, so success here says nothing about a peer being
// there. With nobody publishing, recv_feedback has to come back without a frame instead of waiting
// for ever.
TEST(ZmqBridge, connect_succeeds_without_a_listening_engine) {
    ZmqBridge bridge("127.0.0.1", 1, 2, 3);
    ASSERT_TRUE(bridge.connect());
    EXPECT_TRUE(bridge.connected());
    FeedbackFrame frame;
    EXPECT_FALSE(bridge.recv_feedback(frame));
    EXPECT_FALSE(bridge.try_recv_feedback(frame));
    EXPECT_EQ(bridge.drain_feedback(), 0U);
    bridge.disconnect();
    EXPECT_FALSE(bridge.connected());
}

}  // namespace
}  // namespace qorv::trader
