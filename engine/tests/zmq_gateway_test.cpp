/*
 * Tests the gateway between the engine and its ZeroMQ clients at two levels. The channel tests
 * take both halves from ZmqGateway::create_channels and drive them directly, without the gateway's
 * sockets. The intake, control and publisher tests start run_gateway_runtime on its own thread,
 * through LiveGateway, and talk to it over loopback TCP. There the test plays the engine: orders
 * and commands come out of the ZmqGateway, while responses, feedback and monitor updates go back
 * in. The supervision tests make binds fail and read stderr to see what is reported and when.
 */
#include "zmq_gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zmq.hpp>

#include "common/msgpack_writer.hpp"
#include "idle_wait_cases.hpp"
#include "messages/command_response.hpp"
#include "messages/feedback_message.hpp"
#include "messages/monitor_update_message.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/stderr_capture.hpp"

namespace qorv::engine {
namespace {

// An encoded feedback message, as the engine hands them over.
ByteBuffer feedback_bytes(const FeedbackMessage& message = {}) {
    ByteBuffer out;
    encode_feedback_message(message, out);
    return out;
}

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string local_endpoint(int port) { return fmt::format("tcp://127.0.0.1:{}", port); }

// Four loopback endpoints that nothing listens on, reserved for this test.
NetworkConfig free_network() {
    // Called once per field, so each of the four sockets gets a port reservation of its own.
    auto free = [] { return local_endpoint(testing_support::reserve_free_port()); };
    return NetworkConfig{free(), free(), free(), free()};
}

using testing_support::eventually;
using testing_support::StderrCapture;

// Builds one encoded order. Trader 3 and stock 0 are fixed and the timestamp follows from the id,
// so a test can predict the decoded fields from the arguments alone. With order_type_code 100 the
// intake turns the message into a BatchEnd instead of an order.
ByteBuffer order_bytes(std::uint64_t order_id, const char* side, double price, std::uint32_t quantity,
                       std::uint64_t order_type_code = 0) {
    ByteBuffer out;
    MsgpackWriter w(out);
    // The header announces the number of key and value pairs that follow; a field added or removed
    // below must change this nine as well, or the map no longer decodes as written.
    w.write_map_header(9);
    w.write_str("order_id");
    w.write_uint(order_id);
    w.write_str("trader_id");
    w.write_uint(3);
    w.write_str("stock_id");
    w.write_uint(0);
    w.write_str("timestamp");
    // Order 1 gets timestamp 1001, and the batch end sent with id 9 comes out as BatchEnd{1009}.
    w.write_uint(1000 + order_id);
    w.write_str("side");
    w.write_str(side);
    w.write_str("market_limit");
    w.write_str("l");
    w.write_str("order_type_code");
    w.write_uint(order_type_code);
    w.write_str("price");
    w.write_f64(price);
    w.write_str("quantity");
    w.write_uint(quantity);
    return out;
}

// A bare MessagePack string is the shortest form of a command that has no fields, such as
// "GetStatus".
ByteBuffer str_bytes(std::string_view s) {
    ByteBuffer out;
    MsgpackWriter(out).write_str(s);
    return out;
}

// Gives the bytes a client should see for a response. If encoding fails the result is an empty
// buffer, so the comparison with a real reply fails in the test instead of an empty result being
// dereferenced.
ByteBuffer reply_bytes(const CommandResponse& response) {
    auto encoded = encode_command_response(response);
    return encoded ? *encoded : ByteBuffer{};
}

// Copies the payload, so the bytes stay valid after the message is reused for the next receive.
ByteBuffer frame_bytes(const zmq::message_t& m) {
    const auto* data = static_cast<const std::uint8_t*>(m.data());
    return ByteBuffer(data, data + m.size());
}

// A gateway runtime on a context the test owns, so that every test ends
// with its sockets closed and its threads joined: the engine side goes
// first (the bridges and any waiting task see their channels close), then
// the context is shut down (every blocking receive ends).
class LiveGateway {
public:
    // Splits the channels: the engine half stays here for the test, the other half moves into the
    // runtime thread. The constructor does not wait for the binds. Clients can still connect at
    // once, because ZeroMQ keeps retrying a TCP connection in the background until the endpoint is
    // there.
    explicit LiveGateway(NetworkConfig network = free_network()) : network_(network) {
        auto [gateway, ends] = ZmqGateway::create_channels();
        gateway_ = std::make_unique<ZmqGateway>(std::move(gateway));
        runtime_ = std::thread([this, ends = std::move(ends)]() mutable {
            run_gateway_runtime(context_, std::move(ends), network_);
        });
    }
    // The join has to come before the members go: the thread uses context_ and network_ through
    // `this`, and destroying a std::thread that is still joinable ends the process.
    ~LiveGateway() {
        gateway_.reset();
        context_.shutdown();
        runtime_.join();
    }

    ZmqGateway& io() { return *gateway_; }
    // Lets a test continue with the engine half destroyed while the runtime still runs. After this
    // io() and answer_next_command must not be called, as both dereference gateway_; the second
    // reset in the destructor does nothing.
    void drop_engine_side() { gateway_.reset(); }
    const NetworkConfig& network() const { return network_; }

    // Plays the engine for one command: waits for it, answers with `reply`.
    std::optional<ControlCommand> answer_next_command(const CommandResponse& reply, std::chrono::milliseconds limit = 10s) {
        std::optional<ControlCommand> command;
        // Receiving removes the command from the channel, so the predicate stores what it took
        // instead of asking again after the wait. If the limit passes first, no response is sent
        // and the caller gets nullopt.
        if (!eventually([&] { return (command = gateway_->try_recv_command()).has_value(); }, limit)) {
            return std::nullopt;
        }
        gateway_->send_response(CommandResponse(reply));
        return command;
    }

private:
    // network_ and context_ are initialised before the constructor body starts the thread that
    // reads them.
    NetworkConfig network_;
    zmq::context_t context_;
    std::unique_ptr<ZmqGateway> gateway_;
    std::thread runtime_;
};

// Client sockets live on their own context and close at once.
struct Client {
    zmq::context_t context;

    zmq::socket_t connect(zmq::socket_type type, const std::string& endpoint) {
        zmq::socket_t socket(context, type);
        // Without this, closing a socket with unsent messages could hold up the end of the
        // context. The price is that whatever has not left yet is lost when the socket closes.
        socket.set(zmq::sockopt::linger, 0);
        // Ten seconds in milliseconds: a missing message becomes an empty receive result, and so a
        // failed expectation, instead of a test that hangs.
        socket.set(zmq::sockopt::rcvtimeo, 10000);
        if (type == zmq::socket_type::sub) socket.set(zmq::sockopt::subscribe, "");
        socket.connect(endpoint);
        return socket;
    }
};

// Makes one full round trip on a REQ socket, which must alternate strictly between send and
// receive. With `engine` set, the calling thread also plays the engine between the two. Without
// it, the gateway has to reply by itself and `engine_reply` is ignored. If no reply comes in time,
// the failure is recorded and an empty buffer returned.
ByteBuffer request(zmq::socket_t& req, const ByteBuffer& body, LiveGateway* engine = nullptr,
                   const CommandResponse& engine_reply = response::Ok{"ok"}) {
    req.send(zmq::buffer(body));
    if (engine != nullptr) {
        EXPECT_TRUE(engine->answer_next_command(engine_reply).has_value()) << "the command never reached the engine";
    }
    zmq::message_t reply;
    EXPECT_TRUE(req.recv(reply)) << "no reply on the control socket";
    return frame_bytes(reply);
}

// ---- channels ---------------------------------------------------------------

TEST(ZmqGatewayChannels, engine_sends_drop_the_item_once_a_bounded_channel_is_full) {
    auto [gateway, ends] = ZmqGateway::create_channels();
    // Nothing reads from `ends`, so each accepted update keeps its slot and the channel is exactly
    // full after the loop. `ends` must stay alive, since a closed channel would refuse the sends
    // for another reason.
    for (std::size_t i = 0; i < monitor_channel_capacity; ++i) {
        ASSERT_TRUE(gateway.send_monitor_update(MonitorUpdate{})) << "update " << i;
    }
    EXPECT_FALSE(gateway.send_monitor_update(MonitorUpdate{})) << "the 101st monitor update must be dropped";

    // Of these three channels only the one for orders reports a bound.
    EXPECT_EQ(ends.order_sender.capacity(), order_channel_capacity);
    EXPECT_EQ(ends.command_sender.capacity(), std::nullopt);
    EXPECT_EQ(ends.response_receiver.capacity(), std::nullopt);
}

TEST(ZmqGatewayChannels, feedback_is_dropped_until_its_socket_has_been_bound) {
    auto [gateway, ends] = ZmqGateway::create_channels();
    EXPECT_FALSE(gateway.send_feedback(feedback_bytes()));
    // This call returns nothing to check, so the test looks at the outlet instead: trying to send
    // must not make a socket appear there.
    gateway.emit_feedback_document(nlohmann::json{{"n", 1}});
    EXPECT_FALSE(ends.feedback_outlet->offered());
}

TEST(ZmqGatewayChannels, every_receive_form_takes_the_orders_in_order_and_an_empty_channel_gives_nothing) {
    auto [gateway, ends] = ZmqGateway::create_channels();
    EXPECT_EQ(gateway.try_recv_order(), std::nullopt);
    for (std::uint64_t id = 1; id <= 4; ++id) {
        SubmitOrder order;
        order.order_id = id;
        ASSERT_TRUE(ends.order_sender.send(order));
    }
    EXPECT_EQ(gateway.order_queue_len(), 4u);

    std::vector<std::uint64_t> ids;
    // An ASSERT can only be used in a function that returns void, and on failure it leaves just
    // this lambda. The check also comes before the dereference, so an empty result is reported and
    // not read.
    auto take = [&](std::optional<OrderInput> item) {
        ASSERT_TRUE(item.has_value());
        ids.push_back(std::get<SubmitOrder>(*item).order_id);
    };
    // The first receive takes all four waiting orders out of the channel as one batch and serves
    // order 1. The later calls continue with 2, 3 and 4 from that batch, whichever form they use.
    take(gateway.try_recv_order());
    EXPECT_EQ(gateway.order_queue_len(), 3u) << "orders taken in a batch still count as waiting";
    std::vector<std::uint64_t> ahead;
    for (const OrderInput& item : gateway.upcoming_orders()) ahead.push_back(std::get<SubmitOrder>(item).order_id);
    EXPECT_EQ(ahead, (std::vector<std::uint64_t>{2, 3, 4})) << "the look-ahead is the rest of the batch, in order";
    // This form waits without a limit, which is fine here because order 2 is already in the batch.
    take(gateway.recv_order());
    take(gateway.recv_order_timeout(1s));
    take(gateway.try_recv_order());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(gateway.upcoming_orders().empty());
    EXPECT_EQ(gateway.try_recv_order(), std::nullopt);
    // The sending half is still open, so this call has to run into its time limit; the closed
    // channel, which answers at once, has its own test below.
    EXPECT_EQ(gateway.recv_order_timeout(10ms), std::nullopt);

    // Batch ends travel through the same channel as orders, as another alternative of OrderInput,
    // and so keep their place among them.
    ASSERT_TRUE(ends.order_sender.send(BatchEnd{77}));
    EXPECT_EQ(gateway.try_recv_order(), OrderInput(BatchEnd{77}));
}

TEST(ZmqGatewayChannels, take_order_serves_the_batch_in_place_and_the_other_receive_forms_go_on_from_there) {
    auto [gateway, ends] = ZmqGateway::create_channels();
    // take_order returns a pointer instead of an optional, so an empty channel shows as null.
    EXPECT_EQ(gateway.take_order(), nullptr);
    for (std::uint64_t id = 1; id <= 5; ++id) {
        SubmitOrder order;
        order.order_id = id;
        ASSERT_TRUE(ends.order_sender.send(order));
    }
    auto id_of = [](const OrderInput& item) { return std::get<SubmitOrder>(item).order_id; };

    // The pointer leads into the batch itself, with no copy made. The test uses it only until the
    // next receive call.
    OrderInput* first = gateway.take_order();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(id_of(*first), 1u);
    EXPECT_EQ(gateway.order_queue_len(), 4u);
    ASSERT_EQ(gateway.upcoming_orders().size(), 4u);
    EXPECT_EQ(&gateway.upcoming_orders()[0], first + 1) << "the next item is served where the batch keeps it";

    // The two styles share one position in the batch. Order 1 went to take_order, 2 goes to
    // try_recv_order, 3 to take_order, 4 to recv_order and 5 to take_order, with none skipped or
    // served twice.
    EXPECT_EQ(id_of(*gateway.try_recv_order()), 2u);
    EXPECT_EQ(id_of(*gateway.take_order()), 3u);
    EXPECT_EQ(id_of(*gateway.recv_order()), 4u);
    EXPECT_EQ(id_of(*gateway.take_order()), 5u);
    EXPECT_EQ(gateway.take_order(), nullptr);
    EXPECT_EQ(gateway.order_queue_len(), 0u);

    // A batch used up makes room for the next one.
    ASSERT_TRUE(ends.order_sender.send(BatchEnd{9}));
    OrderInput* next = gateway.take_order();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(*next, OrderInput(BatchEnd{9}));
}

TEST(ZmqGatewayChannels, an_idle_watch_ends_for_a_published_order_or_a_command_and_gives_up_without_input) {
    auto [gateway, ends] = ZmqGateway::create_channels();
    EXPECT_FALSE(gateway.await_input(50us)) << "nothing waits: the watch gives up on its own";

    ASSERT_TRUE(ends.order_sender.send(BatchEnd{1}));
    // Watching reports that input is there but does not consume it: the order is still available
    // to the take_order call that follows.
    EXPECT_TRUE(gateway.await_input(50us));
    ASSERT_NE(gateway.take_order(), nullptr);
    EXPECT_FALSE(gateway.await_input(50us)) << "the order is taken";

    ASSERT_TRUE(ends.command_sender.send(cmd::GetStatus{}));
    EXPECT_TRUE(gateway.await_input(50us));
    ASSERT_TRUE(gateway.try_recv_command().has_value());
    EXPECT_FALSE(gateway.await_input(50us)) << "the command is taken";

    // send makes an order visible at once, while push only places it in the channel. Until publish
    // is called, neither await_input nor take_order may see it.
    ASSERT_TRUE(ends.order_sender.push(BatchEnd{2}));
    EXPECT_FALSE(gateway.await_input(50us)) << "an order the intake has not published is not there yet";
    EXPECT_EQ(gateway.take_order(), nullptr);

    // Published by another thread while the engine watches.
    std::thread intake([&sender = ends.order_sender] {
        // The pause makes it likely that the engine is already watching when the order is
        // published. If the publish came first, the watch would still return true.
        std::this_thread::sleep_for(5ms);
        sender.publish();
    });
    // A minute is only the outer limit; the publish should end the watch after about five
    // milliseconds.
    EXPECT_TRUE(gateway.await_input(60s));
    intake.join();
    const OrderInput* item = gateway.take_order();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*item, OrderInput(BatchEnd{2}));
}

TEST(ZmqGatewayChannels, an_idle_sleep_ends_for_an_order_or_a_command_and_for_nothing_else) {
    // The lambda is a factory that builds a fresh gateway together with the actions the shared
    // cases can trigger: send an order, send a command, or close the order channel. The last works
    // by moving the sender into a local variable that is destroyed when the action returns.
    testing::expect_idle_waits_end_for_input_only([] {
        auto [gateway, channel_ends] = ZmqGateway::create_channels();
        // All three actions work on the same ends, and shared ownership keeps these alive for as
        // long as one of the actions exists.
        auto ends = std::make_shared<GatewayChannelEnds>(std::move(channel_ends));
        return testing::TransportUnderTest{
            std::make_unique<ZmqGateway>(std::move(gateway)),
            [ends] { ASSERT_TRUE(ends->order_sender.send(BatchEnd{1})); },
            [ends] { ASSERT_TRUE(ends->command_sender.send(cmd::GetStatus{})); },
            [ends] { OrderSender gone = std::move(ends->order_sender); },
        };
    });
}

TEST(ZmqGatewayChannels, commands_are_taken_in_order_and_an_empty_command_channel_gives_nothing) {
    auto [gateway, ends] = ZmqGateway::create_channels();
    EXPECT_FALSE(gateway.try_recv_command().has_value());
    // Two different command types are sent, so a swapped order would show in the alternatives held
    // below.
    ASSERT_TRUE(ends.command_sender.send(cmd::Pause{}));
    ASSERT_TRUE(ends.command_sender.send(cmd::Resume{}));
    auto first = gateway.try_recv_command();
    auto second = gateway.try_recv_command();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::holds_alternative<cmd::Pause>(*first));
    EXPECT_TRUE(std::holds_alternative<cmd::Resume>(*second));
    EXPECT_FALSE(gateway.try_recv_command().has_value());

    ASSERT_TRUE(ends.command_sender.send(cmd::GetStatus{}));
    auto third = gateway.try_recv_command();
    ASSERT_TRUE(third.has_value()) << "a command sent after the channel was seen empty must still arrive";
    EXPECT_TRUE(std::holds_alternative<cmd::GetStatus>(*third));
}

TEST(ZmqGatewayChannels, sends_fail_and_receives_report_nothing_once_the_gateway_side_is_gone) {
    auto [gateway, ends] = ZmqGateway::create_channels();
    { GatewayChannelEnds gone = std::move(ends); }

    // The other half has been destroyed just above, so nothing could take these items. The sends
    // return false and do not throw.
    EXPECT_FALSE(gateway.send_response(response::Ok{"late"}));
    EXPECT_FALSE(gateway.send_feedback(feedback_bytes()));
    EXPECT_FALSE(gateway.send_monitor_update(MonitorUpdate{}));
    EXPECT_EQ(gateway.try_recv_order(), std::nullopt);
    // This is the receive without a time limit: if the closed channel were not noticed, the test
    // would hang here.
    EXPECT_EQ(gateway.recv_order(), std::nullopt);
    EXPECT_FALSE(gateway.try_recv_command().has_value());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gateway.recv_order_timeout(10s), std::nullopt);
    // Half the requested wait is a wide margin: a slow machine still passes, but a call that sat
    // out its ten seconds does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a closed order channel must answer at once";
}

TEST(ZmqGatewayChannels, the_intake_send_fails_once_the_engine_side_is_gone) {
    // The reverse of the previous test: here the engine half is destroyed and the intake half has
    // to notice. A failed send tells the intake that the engine is gone, not that the channel is
    // full.
    auto [gateway, ends] = ZmqGateway::create_channels();
    { ZmqGateway gone = std::move(gateway); }
    EXPECT_FALSE(ends.order_sender.send(BatchEnd{1}));
}

// ---- order intake -------------------------------------------------------------

TEST(ZmqGatewayIntake, orders_arrive_decoded_and_in_order_including_batch_ends_and_joined_frames) {
    LiveGateway gw;
    Client client;
    auto push = client.connect(zmq::socket_type::push, gw.network().order_endpoint);

    push.send(zmq::buffer(order_bytes(1, "b", 100.5, 10)));
    push.send(zmq::buffer(order_bytes(2, "s", 99.0, 4)));
    // A batch end, and a message whose two frames only together form the map.
    push.send(zmq::buffer(order_bytes(9, "b", 0.0, 0, 100)));
    // Five bytes cover the map header and only part of the first key, so neither frame can be
    // decoded alone. The order arrives only if the intake joins the frames of a message before
    // decoding.
    const ByteBuffer split = order_bytes(3, "sell", 101.0, 7);
    push.send(zmq::buffer(split.data(), 5), zmq::send_flags::sndmore);
    push.send(zmq::buffer(split.data() + 5, split.size() - 5));

    std::vector<OrderInput> got;
    ASSERT_TRUE(eventually([&] {
        // Takes at most one item per poll and keeps it, so the items pile up in arrival order. The
        // size is asserted before the code below indexes `got`.
        if (auto item = gw.io().try_recv_order()) got.push_back(*item);
        return got.size() == 4;
    }));
    ASSERT_TRUE(std::holds_alternative<SubmitOrder>(got[0]));
    const auto& first = std::get<SubmitOrder>(got[0]);
    EXPECT_EQ(first.order_id, 1u);
    EXPECT_EQ(first.trader_id, 3u);
    EXPECT_EQ(first.side, Side::Buy);
    EXPECT_EQ(first.price, 100.5);
    EXPECT_EQ(first.quantity, 10u);
    EXPECT_EQ(first.timestamp, 1001u);
    EXPECT_EQ(std::get<SubmitOrder>(got[1]).side, Side::Sell);
    // Id 9 was sent with type code 100. What remains of that message is its timestamp, 1000 + 9;
    // side, price and quantity do not reach the engine.
    EXPECT_EQ(got[2], OrderInput(BatchEnd{1009}));
    ASSERT_TRUE(std::holds_alternative<SubmitOrder>(got[3]));
    EXPECT_EQ(std::get<SubmitOrder>(got[3]).order_id, 3u);
    // The short form "s" in the second order and the long form "sell" here decode to the same
    // side.
    EXPECT_EQ(std::get<SubmitOrder>(got[3]).side, Side::Sell);
}

TEST(ZmqGatewayIntake, undecodable_messages_are_dropped_and_logged_while_the_next_order_arrives) {
    LiveGateway gw;
    Client client;
    auto push = client.connect(zmq::socket_type::push, gw.network().order_endpoint);

    ::testing::internal::CaptureStderr();
    push.send(zmq::message_t(), zmq::send_flags::none);  // no bytes at all
    push.send(zmq::buffer(ByteBuffer{0x81, 0x01, 0x02}));  // a map with an integer key
    // One PUSH socket connected to one peer delivers in order, so once order 5 arrives the two bad
    // messages before it have already been handled.
    push.send(zmq::buffer(order_bytes(5, "b", 1.0, 1)));
    std::optional<OrderInput> item;
    const bool arrived = eventually([&] { return (item = gw.io().try_recv_order()).has_value(); });
    // Leaves a moment for output that is still being written before the capture is closed.
    std::this_thread::sleep_for(50ms);
    // The capture ends before the first ASSERT, which would otherwise leave the test with stderr
    // still redirected.
    const std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(arrived);
    EXPECT_EQ(std::get<SubmitOrder>(*item).order_id, 5u);
    EXPECT_EQ(gw.io().try_recv_order(), std::nullopt) << "an undecodable message must not reach the engine";
    std::size_t lines = 0;
    // Counts the log lines by searching again from one past the last match, until nothing more is
    // found.
    for (std::size_t at = log.find("Order deserialize error: "); at != std::string::npos;
         at = log.find("Order deserialize error: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << log;
}

TEST(ZmqGatewayIntake, full_order_channel_makes_intake_wait_without_loss_while_control_still_answers) {
    LiveGateway gw;
    Client client;
    auto push = client.connect(zmq::socket_type::push, gw.network().order_endpoint);
    auto req = client.connect(zmq::socket_type::req, gw.network().control_endpoint);

    // Fifty orders more than the channel holds. No one takes any before the control request, so
    // the intake cannot hand over the rest and must wait.
    constexpr std::uint64_t total = order_channel_capacity + 50;
    for (std::uint64_t id = 1; id <= total; ++id) {
        push.send(zmq::buffer(order_bytes(id, "b", 1.0, 1)));
    }
    std::this_thread::sleep_for(300ms);  // lets the intake fill the channel and wait

    // The order channel is still full at this point. A reply therefore shows that a waiting intake
    // does not hold up the control socket.
    const ByteBuffer reply = request(req, str_bytes("GetStatus"), &gw, response::Ok{"alive"});
    EXPECT_EQ(reply, reply_bytes(response::Ok{"alive"}));

    std::uint64_t expected = 1;
    ASSERT_TRUE(eventually([&] {
        // Empties what is there, which gives the intake room to continue; the outer poll then
        // comes back for the orders that follow.
        while (auto item = gw.io().try_recv_order()) {
            EXPECT_EQ(std::get<SubmitOrder>(*item).order_id, expected) << "orders must keep their order";
            ++expected;
        }
        // `expected` starts at 1 and moves on by one per order, so it is one past the total when
        // none was lost.
        return expected == total + 1;
    })) << "received " << expected - 1 << " of " << total;
}

TEST(ZmqGatewayIntake, a_frame_over_64_kib_is_refused_and_later_orders_still_arrive) {
    LiveGateway gw;
    Client client;
    {
        auto big = client.connect(zmq::socket_type::push, gw.network().order_endpoint);
        // One byte over the limit. The next test sends exactly the limit, so together they show
        // that the limit itself is still accepted.
        ByteBuffer huge(max_order_message_bytes + 1, 0x90);
        big.send(zmq::buffer(huge));
        // The socket closes with linger 0 at the end of this block, which would discard a message
        // not yet sent; the pause gives it time to reach the gateway.
        std::this_thread::sleep_for(300ms);
    }
    // A new socket keeps the result independent of what became of the connection that carried the
    // large frame.
    auto push = client.connect(zmq::socket_type::push, gw.network().order_endpoint);
    push.send(zmq::buffer(order_bytes(8, "b", 1.0, 1)));
    std::optional<OrderInput> item;
    // The first item received must be order 8; had the large message come through in any form, it
    // would have been in front.
    ASSERT_TRUE(eventually([&] { return (item = gw.io().try_recv_order()).has_value(); }));
    EXPECT_EQ(std::get<SubmitOrder>(*item).order_id, 8u) << "the oversized message must never reach the engine";
}

TEST(ZmqGatewayIntake, an_order_of_exactly_64_kib_is_taken_and_its_trailing_bytes_ignored) {
    LiveGateway gw;
    Client client;
    ByteBuffer padded = order_bytes(9, "s", 2.0, 3);
    // Adds filler after a complete order until the message has exactly the permitted size. The
    // decoder stops at the end of the first map, so the filler does not turn the order into an
    // error.
    padded.resize(max_order_message_bytes, 0xc0);
    auto push = client.connect(zmq::socket_type::push, gw.network().order_endpoint);
    push.send(zmq::buffer(padded));
    std::optional<OrderInput> item;
    ASSERT_TRUE(eventually([&] { return (item = gw.io().try_recv_order()).has_value(); }));
    EXPECT_EQ(std::get<SubmitOrder>(*item).order_id, 9u);
}

// ---- control responder -----------------------------------------------------------

TEST(ZmqGatewayControl, accepted_forms_reach_the_engine_and_its_response_is_the_reply) {
    LiveGateway gw;
    Client client;
    auto req = client.connect(zmq::socket_type::req, gw.network().control_endpoint);

    // The second accepted form: a map with one entry, where the key names the command and nil
    // stands for its missing fields.
    ByteBuffer map_form;
    {
        MsgpackWriter w(map_form);
        w.write_map_header(1);
        w.write_str("GetStatus");
        w.write_nil();
    }
    // The third form is a single byte, the integer 23, which selects the command by its index. The
    // braces matter: they make a buffer holding the value 23, not one of 23 bytes.
    const std::vector<ByteBuffer> forms = {str_bytes("GetStatus"), map_form, ByteBuffer{23}};
    for (const ByteBuffer& form : forms) {
        // The steps of request() are written out here because the test also needs the command that
        // reached the engine, which that helper discards.
        req.send(zmq::buffer(form));
        const auto command = gw.answer_next_command(response::Status{nlohmann::json{{"state", "Stopped"}}});
        ASSERT_TRUE(command.has_value());
        EXPECT_TRUE(std::holds_alternative<cmd::GetStatus>(*command));
        zmq::message_t reply;
        ASSERT_TRUE(req.recv(reply));
        EXPECT_EQ(frame_bytes(reply), reply_bytes(response::Status{nlohmann::json{{"state", "Stopped"}}}));
    }

    // Two frames that only together hold the command.
    const ByteBuffer whole = str_bytes("GetStatus");
    // Three bytes end inside the command's name, so the first frame is not a complete string and
    // the responder has to join both frames before decoding.
    req.send(zmq::buffer(whole.data(), 3), zmq::send_flags::sndmore);
    req.send(zmq::buffer(whole.data() + 3, whole.size() - 3));
    const auto command = gw.answer_next_command(response::Ok{"two frames"});
    ASSERT_TRUE(command.has_value());
    EXPECT_TRUE(std::holds_alternative<cmd::GetStatus>(*command));
    zmq::message_t reply;
    ASSERT_TRUE(req.recv(reply));
    EXPECT_EQ(frame_bytes(reply), reply_bytes(response::Ok{"two frames"}));
}

TEST(ZmqGatewayControl, undecodable_requests_get_parse_error_replies_and_never_reach_the_engine) {
    LiveGateway gw;
    Client client;
    auto req = client.connect(zmq::socket_type::req, gw.network().control_endpoint);

    // One refused request: the bytes sent and the exact error text the client must get back.
    struct Case {
        ByteBuffer body;
        std::string message;
    };
    // In order: no bytes at all, a command that needs fields but is given by name alone, a map
    // with two entries, a map with none, and an index just past the last one, as 25 variants are
    // numbered 0 to 24. A map is accepted only with exactly one entry.
    const std::vector<Case> cases = {
        {{}, "Parse error: IO error while reading marker: failed to fill whole buffer"},
        {str_bytes("SetSpeed"), "Parse error: invalid type: unit variant, expected struct variant"},
        {{0x82, 0xa1, 'a', 0x01, 0xa1, 'b', 0x02}, "Parse error: array had incorrect length, expected 2"},
        {{0x80}, "Parse error: array had incorrect length, expected 0"},
        {{25}, "Parse error: invalid value: integer `25`, expected variant index 0 <= i < 25"},
    };
    for (const Case& c : cases) {
        // No engine is passed, so the reply has to come from the gateway itself. A request that
        // was wrongly forwarded would get no answer, and the receive would time out.
        EXPECT_EQ(request(req, c.body), reply_bytes(response::Error{c.message})) << c.message;
        EXPECT_FALSE(gw.io().try_recv_command().has_value()) << c.message;
    }
    // The socket still serves a valid command after every refusal.
    EXPECT_EQ(request(req, str_bytes("GetStatus"), &gw), reply_bytes(response::Ok{"ok"}));
}

TEST(ZmqGatewayControl, a_request_over_1_mib_is_answered_with_its_size_and_never_reaches_the_engine) {
    LiveGateway gw;
    Client client;
    auto req = client.connect(zmq::socket_type::req, gw.network().control_endpoint);
    // The placeholder is filled with a different size for each refusal. As the format string is
    // not a compile-time constant, the calls below wrap it in fmt::runtime.
    const std::string refusal = "Parse error: request of {} bytes is over the limit of 1048576 bytes";

    // One frame, or frames that only together pass the limit.
    ::testing::internal::CaptureStderr();
    const ByteBuffer huge(max_control_request_bytes + 1, 0xa0);
    EXPECT_EQ(request(req, huge), reply_bytes(response::Error{fmt::format(fmt::runtime(refusal), huge.size())}));
    // Each half is 524289 bytes, well under the limit, but the two with the ten bytes of the
    // command make 1048588. The size therefore has to be checked over the whole message.
    const ByteBuffer half(max_control_request_bytes / 2 + 1, 0xc0);
    const ByteBuffer command = str_bytes("GetStatus");
    // The first frame is a valid command by itself, so a responder that decoded only that frame
    // would pass GetStatus to the engine and fail the check below.
    req.send(zmq::buffer(command), zmq::send_flags::sndmore);
    req.send(zmq::buffer(half), zmq::send_flags::sndmore);
    req.send(zmq::buffer(half));
    zmq::message_t reply;
    ASSERT_TRUE(req.recv(reply));
    EXPECT_EQ(frame_bytes(reply),
              reply_bytes(response::Error{fmt::format(fmt::runtime(refusal), command.size() + 2 * half.size())}));
    EXPECT_FALSE(gw.io().try_recv_command().has_value()) << "an oversized request must never reach the engine";
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("REP control request of 1048577 bytes is over the limit of 1048576 bytes"));
    // The second search starts just behind the first match and must find nothing: the second
    // refusal followed within the same second and got its reply, but no log line.
    EXPECT_EQ(log.find("over the limit", log.find("over the limit") + 1), std::string::npos)
        << "one warning a second at most:\n" << log;

    // Exactly the limit is decoded: a command with filler after it.
    ByteBuffer at_limit = command;
    at_limit.resize(max_control_request_bytes, 0xc0);
    EXPECT_EQ(request(req, at_limit, &gw), reply_bytes(response::Ok{"ok"}));
}

TEST(ZmqGatewayControl, a_frame_past_the_cut_off_loses_its_connection_while_other_clients_are_served) {
    LiveGateway gw;
    Client client;
    {
        auto abuser = client.connect(zmq::socket_type::req, gw.network().control_endpoint);
        // No reply is expected here, so the usual ten seconds would be spent for nothing.
        abuser.set(zmq::sockopt::rcvtimeo, 500);
        // This is a second, higher limit. A request over the first limit still gets an error reply
        // that states its size; a frame over this one gets no reply and costs the client its
        // connection.
        ByteBuffer huge(control_request_cutoff_bytes + 1, 0xa0);
        abuser.send(zmq::buffer(huge));
        zmq::message_t reply;
        EXPECT_FALSE(abuser.recv(reply)) << "the socket drops a peer whose frame is past the cut-off";
        EXPECT_FALSE(gw.io().try_recv_command().has_value());
    }
    auto req = client.connect(zmq::socket_type::req, gw.network().control_endpoint);
    EXPECT_EQ(request(req, str_bytes("GetStatus"), &gw), reply_bytes(response::Ok{"ok"}));
}

TEST(ZmqGatewayControl, every_request_is_answered_channel_closed_once_the_engine_side_is_gone) {
    LiveGateway gw;
    Client client;
    auto req = client.connect(zmq::socket_type::req, gw.network().control_endpoint);
    // A normal exchange first shows that the socket is bound and served, so the errors that follow
    // come from the missing engine half.
    EXPECT_EQ(request(req, str_bytes("GetStatus"), &gw), reply_bytes(response::Ok{"ok"}));

    gw.drop_engine_side();
    // Asked twice, because the first failure must not end the control task: later clients need an
    // answer too.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(request(req, str_bytes("GetStatus")), reply_bytes(response::Error{"Channel closed"}));
    }
}

// ---- publishers -------------------------------------------------------------------

// PUB drops what is sent before a subscription has reached it, so the test
// keeps offering until the first frame arrives.
template <class Offer>
std::optional<zmq::message_t> receive_while_offering(zmq::socket_t& sub, Offer offer) {
    // A short timeout makes each round one offer and a wait of at most 20 milliseconds. The long
    // timeout is put back afterwards, for the plain receives that follow. Several offers may have
    // been sent by then, so further copies can still be queued on the socket.
    sub.set(zmq::sockopt::rcvtimeo, 20);
    zmq::message_t frame;
    const bool got = eventually([&] {
        offer();
        return sub.recv(frame).has_value();
    });
    sub.set(zmq::sockopt::rcvtimeo, 10000);
    if (!got) return std::nullopt;
    return frame;
}

TEST(ZmqGatewayPublishers, feedback_messages_and_documents_leave_as_single_frames_on_the_feedback_socket) {
    LiveGateway gw;
    Client client;
    auto sub = client.connect(zmq::socket_type::sub, gw.network().feedback_endpoint);

    FeedbackMessage message;
    message.stock_id = 1;
    message.sequence = 200;
    message.best_bid = 100.5;
    ByteBuffer expected;
    encode_feedback_message(message, expected);

    // The result of the send is ignored, since the early ones fail until the feedback socket has
    // been bound and handed over.
    auto first = receive_while_offering(sub, [&] { gw.io().send_feedback(expected); });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(frame_bytes(*first), expected);
    EXPECT_FALSE(first->more());

    // Drain the extra copies offered while the subscription settled.
    sub.set(zmq::sockopt::rcvtimeo, 100);
    zmq::message_t extra;
    // Reads until nothing has come for 100 milliseconds. From here on the subscription is in place
    // and the queue is empty, so each frame received belongs to a send made below.
    while (sub.recv(extra)) {
    }
    sub.set(zmq::sockopt::rcvtimeo, 10000);

    // Text that is not UTF-8 cannot be written as JSON: nothing is sent, and
    // the next document is the next frame.
    gw.io().emit_feedback_document(nlohmann::json{{"bad", std::string("\xff\xfe")}});
    gw.io().emit_feedback_document(nlohmann::json{{"type", "feedback"}, {"n", 1}});
    zmq::message_t document;
    ASSERT_TRUE(sub.recv(document));
    // The document leaves as one text frame: a topic word, a space and the compact JSON. The keys
    // come out as "n" before "type", though given the other way round, because nlohmann::json
    // keeps object keys sorted.
    EXPECT_EQ(document.to_string(), R"(sub_feedback {"n":1,"type":"feedback"})");
    EXPECT_FALSE(document.more());

    // Typed feedback and documents share the socket in the order sent.
    gw.io().send_feedback(expected);
    gw.io().emit_feedback_document(nlohmann::json{{"n", 2}});
    zmq::message_t typed;
    ASSERT_TRUE(sub.recv(typed));
    // The subscriber sees the typed message before the document that was sent after it, so the two
    // kinds do not overtake each other.
    EXPECT_EQ(frame_bytes(typed), expected);
    ASSERT_TRUE(sub.recv(document));
    EXPECT_EQ(document.to_string(), R"(sub_feedback {"n":2})");
}

TEST(FeedbackOutlet, hands_the_socket_over_once_and_closes_what_the_engine_never_took) {
    // The context outlives the three blocks, so a socket that one of them failed to release would
    // still be open when the context is closed at the end.
    zmq::context_t context;
    {
        FeedbackOutlet outlet;
        EXPECT_FALSE(outlet.offered());
        EXPECT_FALSE(outlet.take().has_value());
        outlet.offer(zmq::socket_t(context, zmq::socket_type::pub));
        EXPECT_TRUE(outlet.offered());
        // The outlet gives up ownership here: `taken` now holds the only handle and closes the
        // socket at the end of the block.
        auto taken = outlet.take();
        ASSERT_TRUE(taken.has_value());
        EXPECT_NE(taken->handle(), nullptr);
        EXPECT_FALSE(outlet.take().has_value()) << "a socket is taken once";
    }
    {
        // The engine side went before the socket was bound.
        FeedbackOutlet outlet;
        outlet.close();
        // An offer made after close is not stored, and the socket handed in must be released at
        // once, since no one will come to take it.
        outlet.offer(zmq::socket_t(context, zmq::socket_type::pub));
        EXPECT_FALSE(outlet.offered());
        EXPECT_FALSE(outlet.take().has_value());
    }
    {
        // Offered but never taken: closing releases it, so the context can end.
        FeedbackOutlet outlet;
        outlet.offer(zmq::socket_t(context, zmq::socket_type::pub));
        outlet.close();
        EXPECT_FALSE(outlet.take().has_value());
    }
    context.close();  // would wait for ever on a socket left open
}

TEST(ZmqGatewayPublishers, monitor_updates_leave_encoded_as_one_frame_on_the_monitor_socket) {
    LiveGateway gw;
    Client client;
    auto sub = client.connect(zmq::socket_type::sub, gw.network().monitor_endpoint);

    MonitorUpdate update;
    update.timestamp = 12345;
    update.sequence = 7;
    update.price_updates = {PriceUpdate{0, 10.0, 1, Side::Buy, 5, 6}};
    ByteBuffer expected;
    encode_monitor_update(update, expected);

    // A copy goes into each offer because the same update may have to be sent many times. All
    // copies encode to the same bytes, so it does not matter which of them arrives first.
    auto frame = receive_while_offering(sub, [&] { gw.io().send_monitor_update(MonitorUpdate(update)); });
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame_bytes(*frame), expected);
    EXPECT_FALSE(frame->more());
}

// ---- supervision ------------------------------------------------------------------

std::vector<std::size_t> positions(const std::string& text, const std::vector<std::string>& needles) {
    std::vector<std::size_t> at;
    for (const std::string& n : needles) at.push_back(text.find(n));
    return at;
}

TEST(ZmqGatewaySupervision, every_bind_failing_reports_each_at_once_then_logs_four_errors_in_task_order) {
    const NetworkConfig network = free_network();
    Client holder;
    // Sockets that occupy all four endpoints before the gateway starts, so that its binds fail.
    // They are declared after `holder`, and so close before the context they belong to.
    std::vector<zmq::socket_t> held;
    for (const std::string& endpoint : {network.order_endpoint, network.feedback_endpoint, network.monitor_endpoint,
                                        network.control_endpoint}) {
        held.emplace_back(holder.context, zmq::socket_type::pull);
        held.back().set(zmq::sockopt::linger, 0);
        held.back().bind(endpoint);
    }

    // The engine half stays with the test, so that the sends at the end can show how it behaves
    // after the runtime has ended.
    auto [gateway, ends] = ZmqGateway::create_channels();
    zmq::context_t context;
    ::testing::internal::CaptureStderr();
    std::thread runtime([&, ends = std::move(ends)]() mutable { run_gateway_runtime(context, std::move(ends), network); });
    runtime.join();  // returns: every task has ended
    const std::string log = ::testing::internal::GetCapturedStderr();

    const std::vector<std::string> reports = {
        "PULL order task failed: Failed to bind PULL socket to " + network.order_endpoint + ": ",
        "PUB feedback task failed: Failed to bind PUB feedback socket to " + network.feedback_endpoint + ": ",
        "PUB monitor task failed: Failed to bind PUB monitor socket to " + network.monitor_endpoint + ": ",
        "REP control task failed: Failed to bind REP control socket to " + network.control_endpoint + ": ",
    };
    // Each final line consists of its own prefix followed by the full text of the immediate
    // report.
    const std::vector<std::string> errors = {"PULL order task error: " + reports[0],
                                             "PUB feedback task error: " + reports[1],
                                             "PUB monitor task error: " + reports[2],
                                             "REP control task error: " + reports[3]};
    const auto report_at = positions(log, reports);
    const auto error_at = positions(log, errors);
    for (std::size_t i = 0; i < 4; ++i) {
        // Missing lines are ruled out before any positions are compared: npos is the largest
        // possible value and would make the order checks fail with a misleading message.
        ASSERT_NE(report_at[i], std::string::npos) << reports[i] << "\nin:\n" << log;
        ASSERT_NE(error_at[i], std::string::npos) << errors[i] << "\nin:\n" << log;
    }
    EXPECT_THAT(log, HasSubstr("Address already in use"));
    // No order is demanded among the immediate reports, so the last of them, whichever it is,
    // marks the point after which the final lines may start.
    const std::size_t last_report = *std::max_element(report_at.begin(), report_at.end());
    // Each ERROR line repeats its report, so the first report found is the
    // immediate one; every ERROR line comes after all of them, in task order.
    EXPECT_LT(last_report, error_at[0]);
    EXPECT_LT(error_at[0], error_at[1]);
    EXPECT_LT(error_at[1], error_at[2]);
    EXPECT_LT(error_at[2], error_at[3]);

    // Once the gateway side is gone the engine's sends fail.
    EXPECT_FALSE(gateway.send_feedback(feedback_bytes()));
    EXPECT_FALSE(gateway.send_monitor_update(MonitorUpdate{}));
    EXPECT_FALSE(gateway.send_response(response::Ok{"x"}));
}

TEST(ZmqGatewaySupervision, one_failed_bind_is_reported_at_once_while_the_other_tasks_keep_serving) {
    NetworkConfig network = free_network();
    network.feedback_endpoint = "";  // an absent key: no feedback at all
    Client client;
    zmq::socket_t holder(client.context, zmq::socket_type::pull);
    holder.set(zmq::sockopt::linger, 0);
    // Occupies only the monitor endpoint, so the monitor task fails with an address in use while
    // orders and control can bind normally.
    holder.bind(network.monitor_endpoint);

    std::string log;
    {
        // The capture starts before the gateway so that the lines logged while binding are
        // included.
        StderrCapture captured;
        LiveGateway gw(network);
        auto push = client.connect(zmq::socket_type::push, network.order_endpoint);
        auto req = client.connect(zmq::socket_type::req, network.control_endpoint);
        push.send(zmq::buffer(order_bytes(4, "b", 1.0, 1)));
        std::optional<OrderInput> item;
        EXPECT_TRUE(eventually([&] { return (item = gw.io().try_recv_order()).has_value(); }));
        EXPECT_EQ(request(req, str_bytes("GetStatus"), &gw), reply_bytes(response::Ok{"ok"}));
        EXPECT_TRUE(eventually([&] { return !gw.io().send_feedback(feedback_bytes()); }))
            << "feedback must be dropped once its task has ended";
        // An update sent before the monitor task has ended may still be accepted, so the send is
        // repeated until one is refused.
        EXPECT_TRUE(eventually([&] { return !gw.io().send_monitor_update(MonitorUpdate{}); }));
        // A task's report follows its end, while the other tasks serve on.
        for (const std::string& report : {std::string("PUB feedback task failed: Failed to bind PUB feedback socket to : "),
                                          "PUB monitor task failed: Failed to bind PUB monitor socket to " +
                                              network.monitor_endpoint + ": Address already in use"}) {
            EXPECT_TRUE(captured.shows(report)) << report << "\nnot in:\n" << captured.text();
        }
        // The text is copied while the gateway is still running. Taken after this block, it could
        // also hold the lines written at shutdown, and the last check below would no longer mean
        // anything.
        log = captured.text();
    }
    EXPECT_THAT(log, HasSubstr("ZMQ PULL (orders) bound to " + network.order_endpoint));
    EXPECT_THAT(log, HasSubstr("ZMQ REP (control) bound to " + network.control_endpoint));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("ZMQ PUB (feedback) bound to")));
    // The deferred lines wait for the last task, which was still serving.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("task error:")));
}

// ---- endpoints -------------------------------------------------------------------------

TEST(ZmqGatewayEndpoints, tcp_ports_outside_1_to_65535_or_not_fixed_numbers_are_refused_with_the_reason) {
    struct Case {
        std::string endpoint;
        std::optional<std::string> error;  // none: accepted
    };
    const std::vector<Case> cases = {
        {"tcp://127.0.0.1:5555", std::nullopt},
        {"tcp://127.0.0.1:1", std::nullopt},
        {"tcp://127.0.0.1:65535", std::nullopt},
        {"tcp://*:5555", std::nullopt},
        {"tcp://[::1]:5555", std::nullopt},
        {"tcp://127.0.0.1:05555", std::nullopt},
        {"ipc:///tmp/qorv-orders", std::nullopt},
        {"", std::nullopt},  // left to the library, which names its own error
        {"tcp://127.0.0.1:55555555", "the port 55555555 is outside 1-65535"},
        {"tcp://127.0.0.1:65536", "the port 65536 is outside 1-65535"},
        {"tcp://127.0.0.1:0", "the port 0 is outside 1-65535"},
        {"tcp://127.0.0.1:000000000000000000000070000", "the port 000000000000000000000070000 is outside 1-65535"},
        {"tcp://127.0.0.1:*", "the port must be a fixed number in 1-65535, not *"},
        {"tcp://127.0.0.1:-1", "the port '-1' is not a number"},
        {"tcp://127.0.0.1:55a", "the port '55a' is not a number"},
        {"tcp://127.0.0.1:", "the port '' is not a number"},
        {"tcp://127.0.0.1", "the endpoint has no port"},
        {"tcp://[::1]", "the endpoint has no port"},
    };
    for (const Case& c : cases) {
        const auto checked = check_bind_endpoint(c.endpoint);
        if (c.error) {
            // The error text exists only when the endpoint was refused, so this must be
            // established before error() is read.
            ASSERT_FALSE(checked.has_value()) << c.endpoint << " must be refused";
            EXPECT_EQ(checked.error(), *c.error) << c.endpoint;
        } else {
            EXPECT_TRUE(checked.has_value()) << c.endpoint << ": " << (checked ? "" : checked.error());
        }
    }
}

TEST(ZmqGatewayEndpoints, a_wrapped_port_fails_its_bind_like_any_other_bind_failure) {
    NetworkConfig network = free_network();
    // Reduced to 16 bits this number would be 46563, a usable port. The range therefore has to be
    // checked on the full value, or the gateway could listen where no client looks for it.
    network.order_endpoint = "tcp://127.0.0.1:55555555";
    StderrCapture captured;
    {
        LiveGateway gw(network);
        Client client;
        auto req = client.connect(zmq::socket_type::req, network.control_endpoint);
        EXPECT_EQ(request(req, str_bytes("GetStatus"), &gw), reply_bytes(response::Ok{"ok"}));
        // The control task may answer before the order task has even tried
        // its bind.
        const std::string report =
            "PULL order task failed: Failed to bind PULL socket to tcp://127.0.0.1:55555555: "
            "the port 55555555 is outside 1-65535";
        EXPECT_TRUE(captured.shows(report)) << report << "\nnot in:\n" << captured.text();
    }
    // Checked after the gateway has been destroyed and its thread joined, so a bind message that
    // came late would be in the text as well.
    EXPECT_THAT(captured.text(), ::testing::Not(HasSubstr("ZMQ PULL (orders) bound to")));
}

}  // namespace
}  // namespace qorv::engine
