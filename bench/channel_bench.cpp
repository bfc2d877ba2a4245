// Cost of the channel operations between the engine and its transports: the
// general channel (commands, monitoring, the stdio transport's orders) and
// the single-producer single-consumer ring of the ZeroMQ order road.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>

#include "common/channel.hpp"
#include "common/spsc_channel.hpp"

namespace {

struct OrderLike {
    std::uint64_t order_id;
    std::uint32_t trader_id;
    std::uint16_t stock_id;
    double price;
    std::uint32_t quantity;
    std::uint64_t timestamp;
};

// One thread offers and takes: the uncontended cost of a poll on one end
// and a drop onto the other.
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

// The same through the order road's single-producer single-consumer ring:
// the producer publishes every `publish_every` items (the intake publishes
// what its socket held), the consumer reads in place in batches of up to 64
// (the engine's batch) and spins with a pause when it finds nothing.
void spsc_producer_to_consumer(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    const auto publish_every = static_cast<std::int64_t>(state.range(1));
    constexpr std::int64_t kItems = 200000;
    for (auto _ : state) {
        auto [tx, rx] = qorv::spsc_channel<OrderLike>(capacity);
        std::thread producer([publish_every, tx = std::move(tx)]() mutable {
            for (std::int64_t i = 0; i < kItems; ++i) {
                tx.push(OrderLike{static_cast<std::uint64_t>(i), 1, 1, 1.0, 1, 0});
                if ((i + 1) % publish_every == 0) tx.publish();
            }
        });
        std::int64_t received = 0;
        while (received < kItems) {
            const auto batch = rx.peek(64);
            if (batch.empty()) {
                qorv::spin_pause();
                continue;
            }
            for (const OrderLike& item : batch) benchmark::DoNotOptimize(item);
            received += static_cast<std::int64_t>(batch.size());
            rx.consume(batch.size());
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(spsc_producer_to_consumer)
    ->Args({16, 1})
    ->Args({10000, 1})
    ->Args({10000, 32})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
