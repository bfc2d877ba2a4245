/*
 * Tests the stdio protocol from its bytes up to a running engine. Request bodies are decoded to a
 * readable form or an exact error, replies are compared byte for byte, and frames, a 4-byte
 * little-endian length followed by a MessagePack body, go through real files and pipes. After that
 * come the in-process channels: StdioIo::create_channels returns a transport for the engine and
 * the matching ends for the loop that serves it. The last test puts an engine on its own thread
 * behind such a pair, talks to it through the loop's ends, and stops it from both of its loops.
 */
#include "stdio_protocol.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/msgpack_reader.hpp"
#include "common/platform.hpp"
#include "support/temp_dir.hpp"
#include "engine/engine.hpp"
#include "engine/fake_io.hpp"
#include "engine/run_loops.hpp"
#include "idle_wait_cases.hpp"
#include "messages/msgpack_bytes.hpp"

namespace qorv::engine {
namespace {

using qorv::test::Mp;
using qorv::test::mp;
using Bytes = std::vector<std::uint8_t>;

// The worked order of the protocol's examples, as map entries after "type".
Mp order_entries() {
    // Nine entries without a map header. The caller writes map(10), which counts the "type" entry
    // too, and is free to put that entry before or after these.
    return mp()
        .str("order_id").uint(1)
        .str("trader_id").uint(7)
        .str("stock_id").uint(0)
        .str("side").str("Buy")
        .str("market_limit").str("Limit")
        .str("order_type_code").uint(0)
        .str("price").f64(100.5)
        .str("quantity").uint(10)
        .str("timestamp").uint(1000);
}

// Has to agree field by field with order_entries and with the array case in the table, which
// spells out the same values.
const std::string worked_order =
    "Order(SubmitOrder { order_id: 1, trader_id: 7, stock_id: 0, side: Buy, market_limit: Limit, "
    "order_type_code: 0, price: 100.5, quantity: 10, timestamp: 1000 })";

// What a body decodes to: the request's diagnostic form, or "error: " and the
// decoder's text.
std::string outcome(std::span<const std::uint8_t> body) {
    // Folds success and failure into one string, so one table can hold both kinds of case. An
    // accepted request cannot pass for a rejected one, because of the "error: " in front.
    auto decoded = decode_stdio_inbound(body);
    return decoded ? fmt_stdio_inbound(*decoded) : "error: " + decoded.error();
}

// `body` is the frame's content without its length field, and `expected` is what outcome makes of
// it.
struct DecodeCase {
    const char* name;
    Mp body;
    std::string expected;
};

// The kind may come as text, as a byte string or as an index, of which 2 is the command and 3 is
// already out of range. It may also stand last, so the decoder has to cope with fields it meets
// before it knows the kind. Ill-formed UTF-8 is treated by its marker: as text it is an error of
// its own, while as bytes it becomes an unknown kind with the bad byte replaced by U+FFFD.
TEST(StdioInbound, envelope_forms_decode_to_their_request_or_exact_error_text) {
    // Where a body has two faults, the one met first is reported: an unknown kind wins over a
    // reserved marker in a later entry, but loses to one in an entry before it. Lengths in the
    // array form leave out the tag, so an order array of 9 is reported as length 8 where 9 fields
    // were expected.
    const std::vector<DecodeCase> cases = {
        {"order map, type first", mp().map(10).str("type").str("order").append(order_entries()), worked_order},
        {"order map, type last", mp().map(10).append(order_entries()).str("type").str("order"), worked_order},
        {"order array",
         mp().array(10).str("order").uint(1).uint(7).uint(0).str("Buy").str("Limit").uint(0).f64(100.5).uint(10).uint(
             1000),
         worked_order},
        {"batch end map with type last",
         mp().map(3).str("trader_id").uint(7).str("timestamp").uint(1000).str("type").str("batch_end"),
         "BatchEnd { trader_id: 7, timestamp: 1000 }"},
        {"batch end array", mp().array(3).str("batch_end").uint(7).uint(1000),
         "BatchEnd { trader_id: 7, timestamp: 1000 }"},
        {"tag as byte string", mp().array(3).bin("batch_end").uint(7).uint(1000),
         "BatchEnd { trader_id: 7, timestamp: 1000 }"},
        {"type key as byte string", mp().map(2).bin("type").str("command").str("Start").nil(), "Command(Start)"},
        {"command with fields", mp().map(2).str("type").str("command").str("SetSpeed").map(1).str("speed").f64(2.0),
         "Command(SetSpeed { speed: 2.0 })"},
        {"command without fields", mp().map(2).str("type").str("command").str("GetStatus").nil(),
         "Command(GetStatus)"},
        {"kind by index", mp().map(2).str("type").uint(2).str("Pause").nil(), "Command(Pause)"},
        {"kind by index in uint 16", mp().map(2).str("type").raw({0xcd, 0x00, 0x02}).str("Pause").nil(),
         "Command(Pause)"},
        {"bytes after the request are ignored", mp().array(3).str("batch_end").uint(7).uint(1000).raw({0xc1, 0xff}),
         "BatchEnd { trader_id: 7, timestamp: 1000 }"},
        {"order price in exponent form",
         mp().array(10).str("order").uint(1).uint(7).uint(0).str("Sell").str("Market").uint(1).f64(1.5e-5).uint(0).uint(
             2),
         "Order(SubmitOrder { order_id: 1, trader_id: 7, stock_id: 0, side: Sell, market_limit: Market, "
         "order_type_code: 1, price: 1.5e-5, quantity: 0, timestamp: 2 })"},

        {"empty body", mp(), "error: IO error while reading marker: failed to fill whole buffer"},
        {"reserved marker", mp().raw({0xc1}), "error: wrong msgpack marker Reserved"},
        {"bare text", mp().str("order"),
         "error: invalid type: string \"order\", expected internally tagged enum StdioInbound"},
        {"bare integer", mp().uint(5), "error: invalid type: integer `5`, expected internally tagged enum StdioInbound"},
        {"bare nil", mp().nil(), "error: invalid type: unit value, expected internally tagged enum StdioInbound"},
        {"bare text not UTF-8", mp().raw({0xa2, 0xc3, 0x28}),
         "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"map without type", mp().map(1).str("trader_id").uint(7), "error: missing field `type`"},
        {"empty array", mp().array(0), "error: missing field `type`"},
        {"type twice, same kind", mp().map(2).str("type").str("order").str("type").str("order"),
         "error: duplicate field `type`"},
        {"kind with a capital", mp().map(1).str("type").str("Order"),
         "error: unknown variant `Order`, expected one of `order`, `batch_end`, `command`"},
        {"kind as bytes not UTF-8", mp().map(1).str("type").bin({0x6f, 0xff}),
         "error: unknown variant `o\xef\xbf\xbd`, expected one of `order`, `batch_end`, `command`"},
        {"kind as text not UTF-8", mp().map(1).str("type").raw({0xa2, 0xc3, 0x28}),
         "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"kind index 3", mp().map(1).str("type").uint(3),
         "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"kind as float", mp().map(1).str("type").f64(1.0),
         "error: invalid type: floating point `1.0`, expected variant identifier"},
        {"kind as signed integer", mp().map(1).str("type").sint(-1),
         "error: invalid type: integer `-1`, expected variant identifier"},
        {"kind as map", mp().map(1).str("type").map(0), "error: invalid type: map, expected variant identifier"},
        {"command in array form", mp().array(2).str("command").str("Start"),
         "error: invalid type: sequence, expected string or map"},
        {"command with only the type", mp().map(1).str("type").str("command"),
         "error: invalid value: map, expected map with a single key"},
        {"two commands", mp().map(3).str("type").str("command").str("Start").nil().str("Stop").nil(),
         "error: invalid value: map, expected map with a single key"},
        {"command name in lower case", mp().map(2).str("type").str("command").str("start").nil(),
         "error: unknown variant `start`, expected one of `Start`, `Pause`, `Resume`, `Stop`, `Reset`, "
         "`ClearLobImmediate`, `ClearLobAfterDrain`, `SetSpeed`, `SetFeedbackFreq`, `SetFeedbackContent`, "
         "`SetLobDepth`, `SetMonitorInterval`, `SetMonitorEnabled`, `SetPersistence`, `SetPriceMode`, "
         "`SetIntakeMode`, `SetFeedbackNOrders`, `SetFeedbackIntervalMs`, `SetSchedule`, `SetSubscription`, "
         "`SetPersistenceFlushPolicy`, `SetPersistenceOverflowPolicy`, `FlushPersistence`, `GetStatus`, "
         "`GetConfig`"},
        {"order missing fields reports the first",
         mp().map(2).str("type").str("order").str("order_id").uint(1), "error: missing field `trader_id`"},
        {"order array one short", mp().array(9).str("order").uint(1).uint(7).uint(0).str("Buy").str("Limit").uint(0)
                                      .f64(1.0).uint(10),
         "error: invalid length 8, expected struct SubmitOrder with 9 elements"},
        {"map announcing more entries than sent", mp().map(3).str("type").str("order"),
         "error: IO error while reading marker: failed to fill whole buffer"},
        {"text running past the body", mp().map(2).str("type").str("order").raw({0xd9, 0x20, 0x61}),
         "error: IO error while reading data: unexpected end of file"},
        {"uint 32 cut after two bytes", mp().map(2).str("type").str("order").str("x").raw({0xce, 0x00, 0x01}),
         "error: IO error while reading data: failed to fill whole buffer"},
        {"reserved marker in a later entry, after an unknown kind",
         mp().map(2).str("type").str("bogus").str("x").raw({0xc1}),
         "error: unknown variant `bogus`, expected one of `order`, `batch_end`, `command`"},
        {"reserved marker in an entry before the kind", mp().map(2).str("x").raw({0xc1}).str("type").str("order"),
         "error: wrong msgpack marker Reserved"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the case name tells which row
    // failed.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.body.span()), c.expected) << c.name;
    }
}

TEST(StdioInbound, contents_may_nest_1022_containers_below_the_request_and_no_more) {
    // The nested arrays sit under a key that a batch end does not have. Its value is dropped, but
    // its depth still counts. The request's own map is the first level, so 1022 arrays make 1023
    // containers, the deepest accepted, and one more fails.
    auto batch_end_with = [](std::size_t levels) {
        return mp().map(4).str("type").str("batch_end").str("trader_id").uint(7).str("timestamp").uint(1000)
            .str("ignored").nested_arrays(levels);
    };
    EXPECT_EQ(outcome(batch_end_with(1022).span()), "BatchEnd { trader_id: 7, timestamp: 1000 }");
    EXPECT_EQ(outcome(batch_end_with(1023).span()), "error: depth limit exceeded");
    // The array form: the tag's own array takes the same first level.
    EXPECT_EQ(outcome(mp().array(4).str("batch_end").uint(7).uint(1000).nested_arrays(1022).span()),
              "error: invalid length 3, expected 2 elements in sequence");
    // With 1022 levels the array form got past the depth check and failed on its extra element.
    // One level more and the depth is reported instead, before the length is looked at.
    EXPECT_EQ(outcome(mp().array(4).str("batch_end").uint(7).uint(1000).nested_arrays(1023).span()),
              "error: depth limit exceeded");
}

// Compares the decoded values and not their text form. The samples reach the largest 32-bit trader
// id and a timestamp beyond 32 bits. They also show that decoding passes a negative price and a
// zero quantity on unchanged.
TEST(StdioInbound, orders_and_batch_ends_carry_their_values_exactly) {
    auto order = decode_stdio_inbound(
        mp().array(10).str("order").uint(42).uint(9).uint(3).str("Sell").str("Market").uint(100).f64(-2.5).uint(0)
            .uint(123456789012).span());
    // Fatal, since the next line reads the value, which a failed decode does not have.
    ASSERT_TRUE(order) << order.error();
    EXPECT_EQ(std::get<SubmitOrder>(*order),
              (SubmitOrder{42, 9, 3, Side::Sell, MarketLimit::Market, 100, -2.5, 0, 123456789012}));
    auto batch_end = decode_stdio_inbound(mp().array(3).str("batch_end").uint(4294967295u).uint(7).span());
    ASSERT_TRUE(batch_end) << batch_end.error();
    EXPECT_EQ(std::get<StdioBatchEnd>(*batch_end), (StdioBatchEnd{4294967295u, 7}));
}

Bytes encoded(const StdioOutbound& reply) {
    Bytes out;
    encode_stdio_outbound(reply, out);
    return out;
}

// Takes the bytes themselves, not hexadecimal text. It gives the expected sequences below the type
// that encoded returns.
Bytes hex(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// The expected bytes are literals and do not come from the mp builder used elsewhere in these
// tests, so a mistake shared by builder and encoder would still show here.
TEST(StdioOutbound, replies_are_two_entry_maps_in_their_exact_bytes) {
    EXPECT_EQ(encoded(stdio_reply::BatchResult{}),
              hex({0x82, 0xa4, 0x74, 0x79, 0x70, 0x65, 0xac, 0x62, 0x61, 0x74, 0x63, 0x68, 0x5f, 0x72, 0x65,
                   0x73, 0x75, 0x6c, 0x74, 0xa8, 0x66, 0x65, 0x65, 0x64, 0x62, 0x61, 0x63, 0x6b, 0xc0}));
    EXPECT_EQ(encoded(stdio_reply::Error{"x"}),
              hex({0x82, 0xa4, 0x74, 0x79, 0x70, 0x65, 0xa5, 0x65, 0x72, 0x72, 0x6f, 0x72, 0xa7, 0x6d, 0x65,
                   0x73, 0x73, 0x61, 0x67, 0x65, 0xa1, 0x78}));
    EXPECT_EQ(encoded(stdio_reply::CommandResponse{response::Ok{"done"}}),
              hex({0x82, 0xa4, 0x74, 0x79, 0x70, 0x65, 0xb0, 0x63, 0x6f, 0x6d, 0x6d, 0x61, 0x6e, 0x64, 0x5f, 0x72,
                   0x65, 0x73, 0x70, 0x6f, 0x6e, 0x73, 0x65, 0xa2, 0x4f, 0x6b, 0x81, 0xa7, 0x6d, 0x65, 0x73, 0x73,
                   0x61, 0x67, 0x65, 0xa4, 0x64, 0x6f, 0x6e, 0x65}));
}

TEST(StdioOutbound, message_texts_take_their_shortest_string_form) {
    const Bytes empty = encoded(stdio_reply::Error{""});
    // MessagePack's short string form keeps the length in the marker itself, so an empty text is
    // the single byte 0xa0 at the end of the reply.
    EXPECT_EQ(empty.back(), 0xa0);
    const Bytes forty = encoded(stdio_reply::Error{std::string(40, 'a')});
    const Bytes head = mp().map(2).str("type").str("error").str("message").bytes();
    // The short form ends at 31 bytes, so a text of 40 needs a marker and a length byte in front:
    // 2 + 40 bytes after everything up to the "message" key.
    ASSERT_EQ(forty.size(), head.size() + 2 + 40);
    EXPECT_EQ(forty[head.size()], 0xd9);
    EXPECT_EQ(forty[head.size() + 1], 40);
}

// The feedback arrives already encoded and must go in as it is: a nested map directly after its
// key, neither wrapped as a byte string nor encoded a second time.
TEST(StdioOutbound, batch_result_nests_the_encoded_feedback_map_as_it_came) {
    FeedbackMessage feedback;
    feedback.stock_id = 3;
    feedback.timestamp = 1000;
    feedback.sequence = 17;
    feedback.best_bid = 99.5;
    Bytes message;
    encode_feedback_message(feedback, message);
    Bytes expected = mp().map(2).str("type").str("batch_result").str("feedback").bytes();
    // The expected reply is the head followed by the message's own bytes, so one changed byte
    // inside the nested map would fail the comparison.
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_EQ(encoded(stdio_reply::BatchResult{message}), expected);

    // A command's reply has no fixed second key: the response's own name takes that place, here
    // "Status" with the map of its fields as the value.
    Bytes status = encoded(stdio_reply::CommandResponse{response::Status{{{"state", "Running"}}}});
    EXPECT_EQ(status, mp().map(2).str("type").str("command_response").str("Status").map(1).str("state").str("Running")
                          .bytes());
}

// ---- framing over real file descriptors ---------------------------------------------------

Bytes frame(std::span<const std::uint8_t> body, std::uint32_t length) {
    Bytes out;
    out.reserve(4 + body.size());
    // Shifts out the lowest byte first, which gives little-endian order on a host of either byte
    // order. A length of 29 becomes 1d 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes frame(std::span<const std::uint8_t> body) { return frame(body, static_cast<std::uint32_t>(body.size())); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Holds at most one open descriptor, in fd_, and closes it at the end of the test. open_input
// overwrites fd_ without closing it, so a test that opens a second input has to close the first
// one itself.
class StdioFraming : public qorv::testing_support::TempDirTest {
protected:
    // A reader over a real file holding exactly `bytes`.
    int open_input(const Bytes& bytes) {
        const std::string path = write("input", std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                                  bytes.size()));
        fd_ = ::open(path.c_str(), O_RDONLY);
        return fd_;
    }
    void TearDown() override {
        // Skipped at -1, which stands for nothing open: either no input was opened or the test has
        // closed it already.
        if (fd_ >= 0) ::close(fd_);
        TempDirTest::TearDown();
    }
    int fd_ = -1;
};

// Reduces a frame to a short text that tables can list. Bodies give their size and not their
// bytes, so tests that care about the content compare it themselves.
std::string kind_of(const StdioFrameReader::Frame& f) {
    if (const auto* body = std::get_if<StdioFrameReader::Body>(&f)) {
        return "body " + std::to_string(body->bytes.size());
    }
    if (std::holds_alternative<StdioFrameReader::Closed>(f)) return "closed";
    if (const auto* e = std::get_if<StdioFrameReader::LengthError>(&f)) return "length error: " + e->text;
    if (const auto* e = std::get_if<StdioFrameReader::BodyError>(&f)) return "body error: " + e->text;
    // What remains after the four checks above. If the frame type gains another alternative, it
    // needs a branch of its own before this line, or std::get throws.
    return "oversized " + std::to_string(std::get<StdioFrameReader::Oversized>(f).length);
}

// Reads until the input can give no more and keeps that last frame in the list. A body or an
// oversized frame leaves the reader able to go on, while a close or an error ends the list. The
// text is made before the next read, so nothing here depends on how long a body's bytes stay
// valid.
std::vector<std::string> frames_of(StdioFrameReader& reader) {
    std::vector<std::string> out;
    for (;;) {
        const auto frame = reader.next();
        out.push_back(kind_of(frame));
        const bool more = std::holds_alternative<StdioFrameReader::Body>(frame) ||
                          std::holds_alternative<StdioFrameReader::Oversized>(frame);
        if (!more) return out;
    }
}

// An end between frames is a clean close, and so is one inside a length field, here after 2 of its
// 4 bytes. Once a length was read, the body is owed: 4 bytes where 10 were announced are an error.
// The length of 4294967295 with 100000 bytes behind it also ends as a short body and not as an
// oversized frame.
TEST_F(StdioFraming, input_ends_are_told_apart_by_where_they_fall) {
    const Bytes small = mp().array(3).str("batch_end").uint(7).uint(1000).bytes();
    struct Case {
        const char* name;
        Bytes input;
        std::vector<std::string> frames;
    };
    const std::vector<Case> cases = {
        {"nothing at all", {}, {"closed"}},
        {"two frames, then a clean end", concat({frame(small), frame(small)}),
         {"body " + std::to_string(small.size()), "body " + std::to_string(small.size()), "closed"}},
        {"end inside a length field", concat({frame(small), Bytes{0x05, 0x00}}),
         {"body " + std::to_string(small.size()), "closed"}},
        {"length 0 is an empty body", frame({}), {"body 0", "closed"}},
        {"end inside a body", concat({Bytes{10, 0, 0, 0}, Bytes{1, 2, 3, 4}}),
         {"body error: failed to fill whole buffer"}},
        {"a hostile 4 GiB length with little behind it", concat({Bytes{0xff, 0xff, 0xff, 0xff}, Bytes(100000, 0x90)}),
         {"body error: failed to fill whole buffer"}},
    };
    for (const auto& c : cases) {
        StdioFrameReader reader(open_input(c.input));
        EXPECT_EQ(frames_of(reader), c.frames) << c.name;
        ::close(fd_);
        // TearDown would otherwise close the same number again, and by then it could belong to
        // another open file.
        fd_ = -1;
    }
}

TEST_F(StdioFraming, bodies_larger_than_the_read_buffer_arrive_intact) {
    Bytes big(200000);
    // The pattern repeats after 256 bytes, so bytes shifted or swapped by less than that change
    // the comparison. Index 37 holds 259 - 256 = 3.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes small = {0x90};
    // The one-byte frames on either side check the reader's position: the big body must start
    // right after the first frame and must not swallow the start of the third.
    StdioFrameReader reader(open_input(concat({frame(small), frame(big), frame(small)})));
    auto first = reader.next();
    ASSERT_EQ(kind_of(first), "body 1");
    auto second = reader.next();
    // Fatal, because the comparison below walks `big` by the length of the received body and
    // relies on the two being equally long.
    ASSERT_EQ(kind_of(second), "body 200000");
    const auto bytes = std::get<StdioFrameReader::Body>(second).bytes;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), big.begin()));
    EXPECT_EQ(kind_of(reader.next()), "body 1");
    EXPECT_EQ(kind_of(reader.next()), "closed");
}

// Descriptor -1 makes the read fail with EBADF. That has to surface as a length error, since
// reporting it as a close would make a broken input look like a normal end.
TEST(StdioFramingErrors, a_failing_read_of_a_length_reports_the_system_error) {
    StdioFrameReader reader(-1);
    EXPECT_EQ(kind_of(reader.next()), "length error: Bad file descriptor");
}

TEST(StdioFrameWriter, writes_the_little_endian_length_then_the_body) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    StdioFrameWriter writer(fds[1]);
    // Nothing reads the pipe yet. The frame is small enough for the pipe's buffer, so the write
    // does not block.
    writer.write(stdio_reply::BatchResult{});
    ::close(fds[1]);
    Bytes got(64);
    // The write end is closed by now, so a writer that sent nothing would give 0 here and not hang
    // the test. The buffer has room for more than the frame, which lets surplus bytes show up in
    // n.
    const ssize_t n = ::read(fds[0], got.data(), got.size());
    ::close(fds[0]);
    ASSERT_EQ(n, 33);
    got.resize(33);
    EXPECT_EQ(got, frame(encoded(stdio_reply::BatchResult{})));
    // 0x1d is 29, the size of the body. With the 4 bytes of the length that makes the 33 read
    // above.
    EXPECT_EQ(got[0], 0x1d);
}

TEST(StdioFrameWriter, a_closed_reader_loses_the_reply_without_harm) {
    // Without this, writing to a pipe that has no reader would end the process with SIGPIPE.
    // Ignored, the signal gives way to a plain EPIPE from the write.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    StdioFrameWriter writer(fds[1]);
    writer.write(stdio_reply::Error{"lost"});
    // The second reply checks that the writer can still be called after a write has failed.
    writer.write(stdio_reply::Error{"lost too"});
    ::close(fds[1]);
}

TEST(StdioIo, queued_feedback_is_bounded_by_its_bytes_as_well_as_its_count) {
    auto [io, ends] = StdioIo::create_channels();
    const std::vector<std::uint8_t> mib(std::size_t{1} << 20, 0xab);
    // The cap of 1000 keeps the loop finite, and the memory it takes bounded, should the byte
    // limit not hold.
    std::size_t accepted = 0;
    while (accepted < 1000 && io.send_feedback(mib)) ++accepted;
    EXPECT_EQ(accepted, stdio_feedback_queue_bytes / mib.size());
    // Even one byte is refused, so the accepted messages fill the limit exactly and no smaller
    // message can slip in behind them.
    EXPECT_FALSE(io.send_feedback(std::vector<std::uint8_t>(1)));

    // Taking a message makes room for one of its size again.
    ASSERT_EQ(ends.recv_feedback(std::chrono::seconds(0)).status, RecvTimeoutStatus::Ok);
    // One message out makes room for one in. The refusal on the next line shows that taking a
    // message gave back its own size and no more.
    EXPECT_TRUE(io.send_feedback(mib));
    EXPECT_FALSE(io.send_feedback(mib));

    // Into an empty queue a message larger than the bound still goes.
    while (ends.recv_feedback(std::chrono::seconds(0)).status == RecvTimeoutStatus::Ok) {
    }
    // The counter has to return to zero exactly. If receiving gave back less than sending had
    // added, the room in the queue would shrink over a long run.
    EXPECT_EQ(ends.feedback_bytes->load(), 0u);
    // Without this exception a message one byte over the limit could not be sent at any time. It
    // then holds the whole queue, and the single byte after it is refused.
    EXPECT_TRUE(io.send_feedback(std::vector<std::uint8_t>(stdio_feedback_queue_bytes + 1)));
    EXPECT_FALSE(io.send_feedback(std::vector<std::uint8_t>(1)));
}

TEST(StdioIo, an_idle_sleep_ends_for_an_order_or_a_command_and_for_nothing_else) {
    testing::expect_idle_waits_end_for_input_only([] {
        auto [io, loop_ends] = StdioIo::create_channels();
        // Shared by the three callbacks below, so the loop's ends of the channels live for as long
        // as one of them is kept.
        auto ends = std::make_shared<StdioLoopEnds>(std::move(loop_ends));
        // After the transport come the three events: an order arrives, a command arrives, and the
        // order channel closes because its sender is moved into a local that dies at once. The two
        // sends report in opposite senses: the order's result holds a value when it failed, while
        // the command's is true when it succeeded.
        return testing::TransportUnderTest{
            std::make_unique<StdioIo>(std::move(io)),
            [ends] { ASSERT_FALSE(ends->order_sender.send(BatchEnd{1}).has_value()); },
            [ends] { ASSERT_TRUE(ends->command_sender.send(cmd::GetStatus{})); },
            [ends] { Sender<OrderInput> gone = std::move(ends->order_sender); },
        };
    });
}

// ---- the engine thread over the stdio channels ------------------------------------------

struct EngineOnThread {
    // Builds both halves of the transport, gives one to the engine and moves the engine into the
    // thread. A failed creation throws before the thread starts, because a constructor has no
    // other way to report it.
    explicit EngineOnThread(const Config& config) {
        auto [io, loop_ends] = StdioIo::create_channels();
        ends = std::move(loop_ends);
        auto engine = Engine::create(config, std::make_unique<StdioIo>(std::move(io)), system_platform());
        if (!engine) throw std::runtime_error(engine.error());
        // The engine is passed as the thread's argument and moved on into engine_thread_main, so
        // it and its transport are destroyed on that thread. The test sees this as closed channels
        // after the join.
        thread = std::jthread([](std::stop_token stop, Engine e) { engine_thread_main(std::move(e), stop); },
                              std::move(*engine));
    }
    // Sends one command and takes the next reply as its answer, so commands must not overlap. If
    // five seconds pass without a reply, the result is empty.
    std::optional<CommandResponse> command(ControlCommand c) {
        ends.command_sender.send(std::move(c));
        return ends.response_receiver.recv_timeout(std::chrono::seconds(5)).item;
    }
    StdioLoopEnds ends;
    // Declared last and so destroyed first: the jthread asks for a stop and joins while `ends`
    // still exists. A test that leaves early on a failed ASSERT is cleaned up in the same way.
    std::jthread thread;
};

Config per_batch_config() {
    Config config = testing::tick_config();
    // Ties feedback to the end of a batch, so that the BatchEnd sent in the test below is what it
    // waits on.
    config.feedback.frequency = LegacyFrequency::PerBatch;
    return config;
}

// A missing reply and a reply of another kind get texts of their own, so a failed comparison says
// which of the two happened.
std::string ok_message(const std::optional<CommandResponse>& r) {
    if (!r) return "<no response>";
    const auto* ok = std::get_if<response::Ok>(&*r);
    return ok ? ok->message : "<not Ok>";
}

TEST(StdioEngineThread, answers_on_its_channels_and_ends_when_asked_in_either_loop) {
    {
        EngineOnThread running(per_batch_config());
        EXPECT_EQ(ok_message(running.command(cmd::Start{})), "Engine started");
        // A buy and a sell of the same stock, at the same price and quantity, followed by the end
        // of their batch. The feedback is awaited before Stop is sent, so it cannot be cut off by
        // the stop.
        running.ends.order_sender.send(SubmitOrder{1, 7, 0, Side::Buy, MarketLimit::Limit, 0, 10.0, 5, 100});
        running.ends.order_sender.send(SubmitOrder{2, 8, 0, Side::Sell, MarketLimit::Limit, 0, 10.0, 5, 101});
        running.ends.order_sender.send(BatchEnd{102});
        auto feedback = running.ends.feedback_receiver.recv_timeout(std::chrono::seconds(5));
        ASSERT_EQ(feedback.status, RecvTimeoutStatus::Ok);
        EXPECT_EQ(ok_message(running.command(cmd::Stop{})), "Engine stopped");

        // The Stop command is answered, yet the thread has to be ended separately through its stop
        // token. The time limit of one second checks that the engine notices the request promptly
        // and does not sleep through it.
        const auto asked = std::chrono::steady_clock::now();
        running.thread.request_stop();
        running.thread.join();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        // The engine and its transport died with the thread.
        EXPECT_FALSE(running.ends.response_receiver.recv().has_value());
    }
    {
        EngineOnThread idle(per_batch_config());  // never started: still in the start loop
        idle.thread.request_stop();
        idle.thread.join();
        // A send that finds its channel closed returns the item it could not deliver. A value here
        // therefore means that the receiving side went away together with the engine.
        EXPECT_TRUE(idle.ends.order_sender.send(BatchEnd{1}).has_value()) << "the order channel closed with it";
    }
}

}  // namespace
}  // namespace qorv::engine
