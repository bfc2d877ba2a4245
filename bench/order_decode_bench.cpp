// Decoding of one order-socket message, the hot path of order intake.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/msgpack_writer.hpp"
#include "messages/control_command.hpp"
#include "messages/order_message.hpp"

namespace {

// The reference sender's order: nine keys in ascending byte order.
std::vector<std::uint8_t> reference_order() {
    std::vector<std::uint8_t> out;
    qorv::MsgpackWriter w(out);
    w.write_map_header(9);
    w.write_str("market_limit");
    w.write_str("l");
    w.write_str("order_id");
    w.write_uint(1234567);
    w.write_str("order_type_code");
    w.write_uint(0);
    w.write_str("price");
    w.write_f64(101.25);
    w.write_str("quantity");
    w.write_uint(300);
    w.write_str("side");
    w.write_str("b");
    w.write_str("stock_id");
    w.write_uint(1);
    w.write_str("timestamp");
    w.write_uint(1700000000000000ULL);
    w.write_str("trader_id");
    w.write_uint(42);
    return out;
}

void reference_order_decode(benchmark::State& state) {
    const auto message = reference_order();
    for (auto _ : state) {
        auto decoded = qorv::engine::decode_order_input(message);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(reference_order_decode);

void control_command_decode(benchmark::State& state) {
    std::vector<std::uint8_t> message;
    qorv::MsgpackWriter w(message);
    w.write_map_header(1);
    w.write_str("SetSpeed");
    w.write_map_header(1);
    w.write_str("speed");
    w.write_f64(2.0);
    for (auto _ : state) {
        auto decoded = qorv::engine::decode_control_command(message);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(control_command_decode);

// A 6-byte body that announces 2^32-1 elements: refused at its end, with
// no work or allocation proportional to the announced count.
void huge_declared_count_refusal(benchmark::State& state) {
    const std::vector<std::uint8_t> message = {0xdd, 0xff, 0xff, 0xff, 0xff, 0x01};
    for (auto _ : state) {
        auto order = qorv::engine::decode_order_input(message);
        auto command = qorv::engine::decode_control_command(message);
        benchmark::DoNotOptimize(order);
        benchmark::DoNotOptimize(command);
    }
}
BENCHMARK(huge_declared_count_refusal);

// The same for 4 GiB of text announced inside a command's field.
void huge_declared_length_refusal(benchmark::State& state) {
    std::vector<std::uint8_t> message;
    qorv::MsgpackWriter w(message);
    w.write_map_header(1);
    w.write_str("SetSchedule");
    w.write_map_header(1);
    w.write_str("json");
    message.insert(message.end(), {0xdb, 0xff, 0xff, 0xff, 0xff});
    for (auto _ : state) {
        auto command = qorv::engine::decode_control_command(message);
        benchmark::DoNotOptimize(command);
    }
}
BENCHMARK(huge_declared_length_refusal);

}  // namespace

BENCHMARK_MAIN();
