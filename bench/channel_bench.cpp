// Cost of the channel operations on the engine's order and feedback roads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>

#include "common/channel.hpp"

namespace {

struct OrderLike {
    std::uint64_t order_id;
    std::uint32_t trader_id;
    std::uint16_t stock_id;
    double price;
    std::uint32_t quantity;
    std::uint64_t timestamp;
};

// One thread offers and takes: the uncontended cost of the engine polling
// its order channel and dropping onto a feedback channel.
void try_send_then_try_recv(benchmark::State& state) {
    auto [tx, rx] = qorv::bounded_channel<OrderLike>(10000);
    OrderLike order{1, 2, 3, 100.5, 10, 0};
    for (auto _ : state) {
        ++order.order_id;
        auto sent = tx.try_send(order);
        auto got = rx.try_recv();
        benchmark::DoNotOptimize(sent);
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(try_send_then_try_recv);

void try_recv_on_empty_channel(benchmark::State& state) {
    auto [tx, rx] = qorv::bounded_channel<OrderLike>(10000);
    for (auto _ : state) {
        auto got = rx.try_recv();
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(try_recv_on_empty_channel);

// A producer thread feeding a consumer through a bounded channel of the
// order channel's size, items per second as the figure.
void producer_to_consumer(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    constexpr std::int64_t kItems = 200000;
    for (auto _ : state) {
        auto [tx, rx] = qorv::bounded_channel<OrderLike>(capacity);
        std::thread producer([tx = std::move(tx)]() mutable {
            for (std::int64_t i = 0; i < kItems; ++i) {
                tx.send(OrderLike{static_cast<std::uint64_t>(i), 1, 1, 1.0, 1, 0});
            }
        });
        std::int64_t received = 0;
        while (auto item = rx.recv()) {
            benchmark::DoNotOptimize(item);
            ++received;
        }
        producer.join();
        if (received != kItems) {
            state.SkipWithError("items lost");
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(producer_to_consumer)->Arg(16)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
