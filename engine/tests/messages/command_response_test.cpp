/*
 * Pins the exact MessagePack bytes of command replies. Expected bytes are written as hex text,
 * turned into vectors by hex and joined by concat; the encoder's output is fetched through
 * encoded, and the two sides are mostly compared as text from hex_of, so a mismatch is readable.
 * The shared prefixes stop where the varying message or document begins.
 */
#include "messages/command_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace qorv::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
    Bytes out;
    // The condition amounts to i < text.size(). A step of 3 takes two digits and skips one space,
    // so "81 a2" is read at 0 and 3; the text must keep that spacing.
    for (std::size_t i = 0; i + 1 < text.size() + 1; i += 3) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string hex_of(const Bytes& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02x}", i == 0 ? "" : " ", bytes[i]);
    return out;
}

Bytes encoded(const CommandResponse& response) {
    auto bytes = encode_command_response(response);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : Bytes{};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A map of one entry, "Ok", around a map of one entry, "message"; the string header of the text
// comes next.
const Bytes ok_prefix = hex("81 a2 4f 6b 81 a7 6d 65 73 73 61 67 65");
const Bytes error_prefix = hex("81 a5 45 72 72 6f 72 81 a7 6d 65 73 73 61 67 65");
const Bytes status_prefix = hex("81 a6 53 74 61 74 75 73");
const Bytes config_prefix = hex("81 a6 43 6f 6e 66 69 67");

TEST(CommandResponseEncode, ok_and_error_are_one_entry_maps_around_a_message_map) {
    EXPECT_EQ(hex_of(encoded(response::Ok{""})), hex_of(concat({ok_prefix, hex("a0")})));
    EXPECT_EQ(hex_of(encoded(response::Error{"x"})), hex_of(concat({error_prefix, hex("a1 78")})));
}

TEST(CommandResponseEncode, message_takes_the_smallest_string_header) {
    struct Case {
        std::size_t length;
        Bytes header;
    };
    // Lengths on both sides of each header's limit: 31 still fits a fixstr, 32 needs d9 with one
    // length byte, 256 da with two, and 65536 db with four.
    const std::vector<Case> cases = {
        {31, hex("bf")},
        {32, hex("d9 20")},
        {255, hex("d9 ff")},
        {256, hex("da 01 00")},
        {65535, hex("da ff ff")},
        {65536, hex("db 00 01 00 00")},
    };
    for (const auto& c : cases) {
        const std::string message(c.length, 'm');
        const Bytes bytes = encoded(response::Ok{message});
        const Bytes expected_head = concat({ok_prefix, c.header});
        // Fatal, because the slice below would run past the end of a shorter buffer.
        ASSERT_EQ(bytes.size(), expected_head.size() + c.length) << c.length;
        EXPECT_EQ(hex_of(Bytes(bytes.begin(), bytes.begin() + expected_head.size())), hex_of(expected_head))
            << c.length;
    }
}

TEST(CommandResponseEncode, status_and_config_write_their_documents_after_the_name) {
    EXPECT_EQ(hex_of(encoded(response::Status{nullptr})), hex_of(concat({status_prefix, hex("c0")})));
    EXPECT_EQ(hex_of(encoded(response::Config{nlohmann::json::object()})), hex_of(concat({config_prefix, hex("80")})));
    EXPECT_EQ(hex_of(encoded(response::Status{nlohmann::json::array()})), hex_of(concat({status_prefix, hex("90")})));
}

TEST(CommandResponseEncode, document_numbers_take_their_exact_forms) {
    struct Case {
        nlohmann::json value;
        const char* bytes;
    };
    // 2.0 keeps the eight-byte form although four bytes would hold it exactly. 127 and -1 are
    // single bytes; 128 and -33 lie just outside that range of -32 to 127, and -129 no longer fits
    // one signed byte.
    const std::vector<Case> cases = {
        {2.0, "cb 40 00 00 00 00 00 00 00"},
        {255u, "cc ff"},
        {128u, "cc 80"},
        {127u, "7f"},
        {-1, "ff"},
        {-33, "d0 df"},
        {-129, "d1 ff 7f"},
        {true, "c3"},
        {"ok", "a2 6f 6b"},
    };
    for (const auto& c : cases) {
        nlohmann::json document = {{"v", c.value}};
        EXPECT_EQ(hex_of(encoded(response::Status{document})),
                  hex_of(concat({status_prefix, hex("81 a1 76"), hex(c.bytes)})))
            << document.dump();
    }
}

TEST(CommandResponseEncode, document_keys_follow_byte_order_and_big_objects_take_map16) {
    nlohmann::json document = {{"step", 1}, {"Step", 2}, {"_x", 3}, {"st", 4}};
    // Uppercase and underscore come before lowercase (53, 5f, 73), and "st" before the longer
    // "step" that begins with it.
    EXPECT_EQ(hex_of(encoded(response::Config{document})),
              hex_of(concat({config_prefix, hex("84 a4 53 74 65 70 02 a2 5f 78 03 a2 73 74 04 a4 73 74 65 70 01")})));

    nlohmann::json sixteen = nlohmann::json::object();
    // A fixmap holds at most 15 entries, so 16 is the first size that moves to the de header with
    // a two-byte count.
    for (int i = 0; i < 16; ++i) sixteen[fmt::format("k{:02}", i)] = i;
    const Bytes bytes = encoded(response::Status{sixteen});
    EXPECT_EQ(hex_of(Bytes(bytes.begin() + status_prefix.size(), bytes.begin() + status_prefix.size() + 3)),
              "de 00 10");
}

TEST(CommandResponseEncode, entry_alone_serves_the_stdio_reply) {
    // The caller writes the map header, and the function appends just the name and its value. 0x82
    // announces two entries, so the second is still the caller's to add.
    Bytes out = {0x82};
    write_command_response_entry(out, response::Ok{"done"});
    EXPECT_EQ(hex_of(out), "82 a2 4f 6b 81 a7 6d 65 73 73 61 67 65 a4 64 6f 6e 65");
    EXPECT_EQ(command_response_name(response::Config{}), "Config");
}

}  // namespace
}  // namespace qorv::engine
