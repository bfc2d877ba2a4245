// Hostile inputs against every decoder of incoming messages: declared sizes
// far beyond the message must not turn into allocations, and random or
// mutated bytes may not crash, hang or trip a sanitizer, while every refusal
// carries one of the decoder's own texts.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/msgpack_reader.hpp"
#include "messages/control_command.hpp"
#include "msgpack_bytes.hpp"
#include "messages/order_message.hpp"

// Counts the largest allocation while a probe is open. Replacing the global
// operator new is the only way to see what a decoder allocates; outside a
// probe it just forwards to malloc.
namespace {
std::atomic<bool> probe_open{false};
std::atomic<std::size_t> largest_allocation{0};

void note_allocation(std::size_t size) {
    if (!probe_open.load(std::memory_order_relaxed)) return;
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
}
}  // namespace

// GCC cannot see that these new and delete pair with each other.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    note_allocation(size);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms must come from the same allocator as the deletes above;
// the library's own (std::stable_sort's temporary buffer, for one) would
// otherwise be freed here by a different allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    note_allocation(size);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qorv::engine {
namespace {

// Fewer under a sanitizer, which makes each decode many times slower. GCC
// tells of one by a macro; clang, which builds the sanitizer build, only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QORV_SANITIZED_TEST 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QORV_SANITIZED_TEST 1
#endif
#endif
#ifdef QORV_SANITIZED_TEST
constexpr std::size_t fuzz_inputs = 150'000;
#else
constexpr std::size_t fuzz_inputs = 1'000'000;
#endif

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::string_view, 14> known_texts = {
    "Start",     "SetSpeed", "speed",    "SetPersistence", "data_type", "enabled", "order_id",
    "side",      "price",    "timestamp", "order_type_code", "content", "GetStatus", "SetPersistenceFlushPolicy",
};

class InputMaker {
public:
    explicit InputMaker(std::uint64_t seed) : rng_(seed) {}

    Bytes next() {
        switch (pick(4)) {
        case 0: return random_bytes();
        case 1: return structured();
        default: return mutate(structured());
        }
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(pick(256)); }

    Bytes random_bytes() {
        Bytes out(pick(48));
        for (auto& b : out) b = byte();
        return out;
    }

    // A value of random shape, biased towards the names the decoders know.
    void value(test::Mp& out, int depth) {
        switch (pick(depth > 4 ? 9 : 12)) {
        case 0: out.nil(); break;
        case 1: out.boolean(pick(2) == 1); break;
        case 2: out.uint(pick(2) ? pick(300) : rng_()); break;
        case 3: out.sint(-static_cast<std::int64_t>(pick(1000))); break;
        case 4: out.f64(std::uniform_real_distribution<double>(-1e6, 1e6)(rng_)); break;
        case 5: out.str(known_texts[pick(known_texts.size())]); break;
        case 6: out.bin({byte(), byte()}); break;
        case 7: out.raw({0xd4, byte(), byte()}); break;
        case 8: out.str(std::string(pick(40), 'x')); break;
        case 9:
        case 10: {
            const auto n = static_cast<std::uint32_t>(pick(4));
            out.map(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                if (pick(4) == 0) {
                    value(out, depth + 1);
                } else {
                    out.str(known_texts[pick(known_texts.size())]);
                }
                value(out, depth + 1);
            }
            break;
        }
        default: {
            const auto n = static_cast<std::uint32_t>(pick(4));
            out.array(n);
            for (std::uint32_t i = 0; i < n; ++i) value(out, depth + 1);
        }
        }
    }

    Bytes structured() {
        test::Mp out;
        value(out, 0);
        return out.bytes();
    }

    Bytes mutate(Bytes input) {
        const std::size_t rounds = 1 + pick(3);
        for (std::size_t r = 0; r < rounds; ++r) {
            switch (pick(5)) {
            case 0:  // cut
                input.resize(input.empty() ? 0 : pick(input.size()));
                break;
            case 1:  // overwrite with a random byte
                if (!input.empty()) input[pick(input.size())] = byte();
                break;
            case 2:  // insert a marker with a huge length
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(input.empty() ? 0 : pick(input.size())),
                             {static_cast<std::uint8_t>(0xdb + pick(5)), 0xff, 0xff, 0xff, 0xff});
                break;
            case 3:  // flip a bit
                if (!input.empty()) input[pick(input.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            default:  // deep nesting, now and then past the budget
                input.insert(input.begin(), pick(8) == 0 ? 1000 + pick(100) : pick(40), 0x91);
            }
        }
        return input;
    }

    std::mt19937_64 rng_;
};

bool is_decoder_text(const std::string& text) {
    static constexpr std::array<std::string_view, 13> prefixes = {
        "IO error while reading marker: ",
        "IO error while reading data: ",
        "wrong msgpack marker ",
        "array had incorrect length, expected ",
        "string found to be invalid utf8: ",
        "depth limit exceeded",
        "invalid type: ",
        "invalid value: ",
        "invalid length ",
        "missing field `",
        "duplicate field `",
        "unknown variant `",
        "",
    };
    for (std::size_t i = 0; i + 1 < prefixes.size(); ++i) {
        if (text.starts_with(prefixes[i])) return true;
    }
    return false;
}

// The stdio transport's split of a map into entries; nullopt when the bytes
// are no complete map.
std::optional<std::vector<MsgpackPair>> split_map(const Bytes& input) {
    MsgpackReader reader(input, control_depth_budget);
    auto head = reader.read_head();
    if (!head || head->kind != ValueKind::Map) return std::nullopt;
    std::vector<MsgpackPair> pairs;
    for (std::uint32_t i = 0; i < head->length; ++i) {
        auto key = reader.read_raw_value();
        if (!key) return std::nullopt;
        auto value = reader.read_raw_value();
        if (!value) return std::nullopt;
        pairs.push_back({*key, *value});
    }
    return pairs;
}

template <class Decode>
std::size_t largest_allocation_of(Decode&& decode) {
    largest_allocation = 0;
    probe_open = true;
    decode();
    probe_open = false;
    return largest_allocation;
}

TEST(CodecRobustness, huge_declared_sizes_are_refused_without_a_large_allocation) {
    // Short messages that announce 2^32-1 elements or entries, or 4 GiB of
    // text, bin or extension data, at the top and inside fields.
    const std::vector<Bytes> inputs = {
        {0xdd, 0xff, 0xff, 0xff, 0xff, 0x01},
        {0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'k'},
        {0xdb, 0xff, 0xff, 0xff, 0xff, 0x01},
        {0xc6, 0xff, 0xff, 0xff, 0xff, 0x01},
        {0xc9, 0xff, 0xff, 0xff, 0xff, 0x01},
        test::mp().map(1).str("SetFeedbackContent").map(1).str("content").raw({0xdd, 0xff, 0xff, 0xff, 0xff}).str("a").bytes(),
        test::mp().map(1).str("SetSchedule").map(1).str("json").raw({0xdb, 0xff, 0xff, 0xff, 0xff}).bytes(),
        test::mp().map(1).str("SetSpeed").raw({0xdd, 0xff, 0xff, 0xff, 0xff}).bytes(),
        test::mp().map(2).str("side").str("Buy").str("x").raw({0xdd, 0xff, 0xff, 0xff, 0xff}).bytes(),
        test::mp().map(1).str("side").raw({0xdb, 0xff, 0xff, 0xff, 0xff}).bytes(),
    };
    constexpr std::size_t large = 64 * 1024;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::span<const std::uint8_t> bytes = inputs[i];
        bool all_refused = true;
        auto refuse = [&](const auto& result) { all_refused = all_refused && !result; };
        EXPECT_LT(largest_allocation_of([&] { refuse(decode_control_command(bytes, DecodeMode::Socket)); }), large)
            << "input " << i;
        EXPECT_LT(largest_allocation_of([&] { refuse(decode_control_command(bytes, DecodeMode::Stdio)); }), large)
            << "input " << i;
        EXPECT_LT(largest_allocation_of([&] { refuse(decode_order_input(bytes)); }), large) << "input " << i;
        EXPECT_LT(largest_allocation_of([&] { refuse(decode_stdio_order_array(bytes, 0xffffffff)); }), large)
            << "input " << i;
        EXPECT_TRUE(all_refused) << "input " << i;
    }
}

TEST(CodecRobustness, random_and_mutated_inputs_never_crash_and_refuse_with_decoder_texts) {
    InputMaker maker(0x5eed'c0dec5ULL);
    std::size_t accepted = 0;
    std::size_t refused = 0;
    auto check = [&](const auto& result, const Bytes& input) {
        if (result) {
            ++accepted;
            return;
        }
        ++refused;
        ASSERT_TRUE(is_decoder_text(result.error()))
            << "unexpected text \"" << result.error() << "\" for " << input.size() << " bytes";
    };
    for (std::size_t i = 0; i < fuzz_inputs; ++i) {
        const Bytes input = maker.next();
        const std::span<const std::uint8_t> bytes = input;
        check(decode_control_command(bytes, DecodeMode::Socket), input);
        check(decode_control_command(bytes, DecodeMode::Stdio), input);
        const auto order = decode_order_input(bytes);
        check(order, input);
        // The hot path's shortcut must never change an outcome.
        const auto complete = decode_order_input_complete(bytes);
        ASSERT_EQ(bool(order), bool(complete)) << input.size() << " bytes";
        if (order) {
            ASSERT_EQ(*order, *complete);
        } else {
            ASSERT_EQ(order.error(), complete.error());
        }
        if (i % 4 == 0) {
            if (auto pairs = split_map(input)) {
                check(decode_stdio_order_map(*pairs), input);
                check(decode_stdio_batch_end_map(*pairs), input);
                if (pairs->size() == 1) check(decode_control_command_content((*pairs)[0].key, (*pairs)[0].value), input);
            }
            check(decode_stdio_order_array(bytes, 9), input);
        }
        if (HasFatalFailure()) return;
    }
    // The generator must reach past the first byte often enough to matter.
    EXPECT_GT(accepted, fuzz_inputs / 20);
    EXPECT_GT(refused, fuzz_inputs / 20);
}

}  // namespace
}  // namespace qorv::engine
