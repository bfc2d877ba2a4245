// The one-pass feedback decoder against the decoder it replaced (check the
// whole value, then read it): on every frame of the fuzz corpus and on many
// generated frames, whole and damaged, both give the same verdict, the same
// error and the same values, decoding into frames reused from message to
// message as the bridge reuses its own.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data_interface/feedback_decoder.hpp"
#include "feedback_decoder_reference.hpp"

namespace qorv::trader {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Feeds frames to both decoders, each with its own frame kept across calls,
// and tallies what was met so that a test can show its frames reached every
// kind of verdict.
class Comparison {
public:
    void check(const Bytes& bytes) {
        const auto got = decode_feedback(bytes, got_);
        const auto want = reference::decode_feedback_checked_then_read(bytes, want_);
        const std::string differs = reference::first_difference(got, got_, want, want_);
        ASSERT_TRUE(differs.empty()) << differs << "\nframe: " << hex(bytes);
        if (want) {
            ++accepted;
            maps += want_.is_map ? 1 : 0;
            books += want_.has_book ? 1 : 0;
            trades += want_.trades.empty() ? 0 : 1;
            rejections += want_.rejections.empty() ? 0 : 1;
        } else {
            ++refused;
            error_kinds.insert(want.error().kind());
        }
    }

    std::size_t accepted = 0;
    std::size_t refused = 0;
    std::size_t maps = 0;
    std::size_t books = 0;
    std::size_t trades = 0;
    std::size_t rejections = 0;
    std::set<DecodeErrorKind> error_kinds;

private:
    FeedbackFrame got_;
    FeedbackFrame want_;
};

// Random MessagePack built byte by byte, so that every format appears (all
// widths of integers, float 32, bin, ext, non-text keys, texts that are not
// UTF-8), shaped mostly like the engine's feedback so that the readers'
// own paths are taken and not only their skips.
class FrameMaker {
public:
    explicit FrameMaker(std::uint64_t seed) : rng_(seed) {}

    Bytes frame() {
        out_.clear();
        if (chance(10)) {
            any_value(3);
        } else {
            const std::size_t n = below(5);
            map_header(n);
            for (std::size_t i = 0; i < n; ++i) member();
        }
        return out_;
    }

    // A whole frame, then one kind of damage to it.
    Bytes damaged() {
        Bytes bytes = frame();
        switch (below(5)) {
            case 0: bytes.resize(below(bytes.size() + 1)); break;
            case 1:
                if (!bytes.empty()) bytes[below(bytes.size())] ^= static_cast<std::uint8_t>(1 + below(255));
                break;
            case 2:
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(below(bytes.size() + 1)),
                             static_cast<std::uint8_t>(below(256)));
                break;
            case 3:
                if (!bytes.empty()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(below(bytes.size())));
                break;
            default: bytes.push_back(static_cast<std::uint8_t>(below(256))); break;
        }
        return bytes;
    }

    // `depth` arrays around a map of one member, at the top or under a
    // member that a reader of its own takes: near the depth limit.
    Bytes nested(std::size_t depth) {
        out_.clear();
        if (chance(2)) {
            map_header(1);
            key(chance(2) ? "trades" : "lob_snapshot");
        }
        out_.insert(out_.end(), depth, 0x91);
        map_header(1);
        member();
        return out_;
    }

private:
    bool chance(std::size_t one_in) { return below(one_in) == 0; }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    void put(std::uint8_t b) { out_.push_back(b); }
    void put_be(std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) put(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void map_header(std::size_t n) {
        if (n < 16 && !chance(8)) {
            put(static_cast<std::uint8_t>(0x80 | n));
        } else {
            put(0xde);
            put_be(n, 2);
        }
    }
    void array_header(std::size_t n) {
        if (n < 16 && !chance(8)) {
            put(static_cast<std::uint8_t>(0x90 | n));
        } else {
            put(0xdc);
            put_be(n, 2);
        }
    }
    void text(std::string_view s) {
        if (s.size() < 32 && !chance(8)) {
            put(static_cast<std::uint8_t>(0xa0 | s.size()));
        } else {
            put(0xd9);
            put(static_cast<std::uint8_t>(s.size()));
        }
        out_.insert(out_.end(), s.begin(), s.end());
    }

    // Mostly a key some reader knows; now and then one it does not, one that
    // is not UTF-8, or one that is not text at all.
    void key(std::string_view known) {
        switch (below(60)) {
            case 0: text("note"); break;
            case 1: text("\xff\xfe"); break;
            case 2: put(static_cast<std::uint8_t>(below(128))); break;
            default: text(known); break;
        }
    }

    void number() {
        switch (below(12)) {
            case 0: put(static_cast<std::uint8_t>(below(128))); break;
            case 1: put(static_cast<std::uint8_t>(0xe0 | below(32))); break;
            case 2: put(0xcc); put_be(below(256), 1); break;
            case 3: put(0xcd); put_be(rng_(), 2); break;
            case 4: put(0xce); put_be(rng_(), 4); break;
            case 5: put(0xcf); put_be(chance(2) ? rng_() : below(1U << 20), 8); break;
            case 6: put(0xd0); put_be(rng_(), 1); break;
            case 7: put(0xd1); put_be(rng_(), 2); break;
            case 8: put(0xd2); put_be(rng_(), 4); break;
            case 9: put(0xd3); put_be(rng_(), 8); break;
            case 10:
                put(0xca);
                put_be(std::bit_cast<std::uint32_t>(static_cast<float>(below(100000)) / 7.0F), 4);
                break;
            default:
                put(0xcb);
                put_be(std::bit_cast<std::uint64_t>(static_cast<double>(below(1000000)) / 100.0), 8);
                break;
        }
    }

    // What a field holds: mostly a small count or id as the engine sends
    // it, else a number of any form, now and then anything at all.
    void field_value() {
        switch (below(40)) {
            case 0: any_value(2); break;
            case 1:
            case 2:
            case 3:
            case 4: number(); break;
            case 5: put(0xcd); put_be(below(1U << 16), 2); break;
            default: put(static_cast<std::uint8_t>(below(128))); break;
        }
    }

    void any_value(int depth) {
        switch (below(depth > 0 ? 12 : 9)) {
            case 0: put(0xc0); break;
            case 1: put(chance(2) ? 0xc2 : 0xc3); break;
            case 2: number(); break;
            case 3: text(chance(4) ? std::string_view("\xc3\x28") : std::string_view("x")); break;
            case 4: put(0xc4); put(2); put(0); put(1); break;
            case 5: put(0xd4); put(1); put(7); break;
            case 6: put(0xc7); put(1); put(2); put(9); break;
            case 7: put(0xc1); break;
            case 8: number(); break;
            case 9: {
                const std::size_t n = below(4);
                array_header(n);
                for (std::size_t i = 0; i < n; ++i) any_value(depth - 1);
                break;
            }
            default: {
                const std::size_t n = below(4);
                map_header(n);
                for (std::size_t i = 0; i < n; ++i) {
                    key("stock_id");
                    any_value(depth - 1);
                }
                break;
            }
        }
    }

    template <std::size_t N>
    void record(const std::array<std::string_view, N>& keys) {
        if (chance(12)) {
            any_value(2);
            return;
        }
        // Every key in order, with now and then one left out, one twice or
        // one more that nobody reads.
        std::vector<std::string_view> chosen;
        for (const std::string_view k : keys) {
            if (!chance(30)) chosen.push_back(k);
            if (chance(40)) chosen.push_back(k);
        }
        if (chance(10)) chosen.push_back("extra");
        map_header(chosen.size());
        for (const std::string_view k : chosen) {
            key(k);
            field_value();
        }
    }

    template <std::size_t N>
    void records(const std::array<std::string_view, N>& keys) {
        if (chance(10)) {
            any_value(2);
            return;
        }
        const std::size_t n = below(4);
        array_header(n);
        for (std::size_t i = 0; i < n; ++i) record(keys);
    }

    void book() {
        if (chance(10)) {
            any_value(2);
            return;
        }
        static constexpr std::array<std::string_view, 5> keys = {"bid_prices", "bid_qtys", "ask_prices", "ask_qtys",
                                                                 "stock_id"};
        std::vector<std::string_view> chosen;
        for (const std::string_view k : keys) {
            if (!chance(12)) chosen.push_back(k);
        }
        map_header(chosen.size());
        for (const std::string_view k : chosen) {
            key(k);
            if (chance(12)) {
                any_value(2);
                continue;
            }
            const std::size_t n = below(6);
            array_header(n);
            for (std::size_t i = 0; i < n; ++i) field_value();
        }
    }

    void member() {
        static constexpr std::array<std::string_view, 12> trade_keys = {
            "sequence", "trade_id",        "stock_id",        "price",          "quantity",    "buyer_id",
            "seller_id", "buyer_order_id", "seller_order_id", "aggressor_side", "result_code", "timestamp"};
        static constexpr std::array<std::string_view, 5> rejection_keys = {"order_id", "trader_id", "reason",
                                                                           "original_timestamp", "rejected_at"};
        switch (below(5)) {
            case 0: key("lob_snapshot"); book(); break;
            case 1: key("trades"); records(trade_keys); break;
            case 2: key("rejections"); records(rejection_keys); break;
            case 3: key("stats"); any_value(2); break;
            default: key("best_bid"); field_value(); break;
        }
    }

    std::mt19937_64 rng_;
    Bytes out_;
};

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DecodeFeedbackDifferential, every_corpus_frame_and_each_of_its_cut_and_damaged_forms_decode_as_before) {
    const char* source = std::getenv("QORV_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "QORV_SOURCE_DIR is not set";
    const std::filesystem::path corpus = std::filesystem::path(source) / "fuzz" / "corpus" / "trader_feedback";
    Comparison compare;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const Bytes frame = read_bytes(entry.path());
        ++files;
        compare.check(frame);
        // Every cut, and every byte changed to each of a few values that
        // turn it into another format.
        for (std::size_t cut = 0; cut < frame.size(); ++cut) compare.check(Bytes(frame.begin(), frame.begin() + cut));
        for (std::size_t at = 0; at < frame.size(); ++at) {
            for (const std::uint8_t b : {0x00, 0x7f, 0x91, 0xa1, 0xc1, 0xc4, 0xca, 0xcf, 0xd4, 0xde, 0xff}) {
                Bytes changed = frame;
                changed[at] = b;
                compare.check(changed);
            }
        }
        if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GE(files, 5U) << "the corpus in " << corpus << " is missing frames";
    EXPECT_GT(compare.books, 0U);
    EXPECT_GT(compare.trades, 0U);
    EXPECT_GT(compare.rejections, 0U);
    EXPECT_GT(compare.refused, 0U);
}

TEST(DecodeFeedbackDifferential, generated_frames_whole_and_damaged_decode_as_before) {
    FrameMaker make(20240611);
    Comparison compare;
    for (int i = 0; i < 40000; ++i) {
        compare.check(make.frame());
        compare.check(make.damaged());
        if (testing::Test::HasFatalFailure()) return;
    }
    for (const std::size_t depth : {kFeedbackDepthLimit - 4, kFeedbackDepthLimit - 3, kFeedbackDepthLimit - 2,
                                    kFeedbackDepthLimit - 1, kFeedbackDepthLimit}) {
        for (int i = 0; i < 20; ++i) compare.check(make.nested(depth));
    }
    // The frames reached every verdict the decoder can give.
    EXPECT_GT(compare.maps, 10000U);
    EXPECT_GT(compare.books, 500U);
    EXPECT_GT(compare.trades, 500U);
    EXPECT_GT(compare.rejections, 500U);
    const std::set<DecodeErrorKind> every_kind = {DecodeErrorKind::MarkerRead, DecodeErrorKind::DataRead,
                                                  DecodeErrorKind::WrongMarker, DecodeErrorKind::InvalidUtf8,
                                                  DecodeErrorKind::DepthLimit, DecodeErrorKind::Message};
    EXPECT_EQ(compare.error_kinds, every_kind);
}

}  // namespace
}  // namespace qorv::trader
