// Order book throughput and memory on seven fixed order streams, each run
// through the bare book and through the engine's order path:
//
//   book      OrderBook::apply_order for every order of the stream, with the
//             book's look-ahead hints (each order shown at the book's far,
//             near and close distances before its turn, where the book
//             offers them and its size makes them pay);
//   engine    the run loop's pass (main_loop_pass) over an EngineIo that
//             serves the stream as SubmitOrders, 64 at a time as the ZeroMQ
//             intake takes them from its channel; tick mode, passive prices,
//             price scale 100, feedback per_n_orders 64 with no content
//             (a consumer that takes the pending feedback every 64 orders,
//             as the traders' per-order feedback takes it after each),
//             monitoring off (as --headless), persistence off, logging at
//             warn ($QORV_LOG when set).
//
// Each run reports orders per second over the whole stream (on the wall clock,
// and on the thread's CPU clock, which on a busy machine leaves out the time
// the thread waited for a processor), the peak RSS of
// the process (VmHWM, which includes the stream itself) and the RSS growth
// over the run (VmRSS after minus before: what the book and the engine keep),
// with the resting orders at the end and a checksum of the final book and the
// trade count, which must agree between any two correct books.
//
//   book_workloads_proc                        every workload on both paths,
//                                              each run in a process of its
//                                              own, ROUNDS (default 3) rounds
//                                              interleaved; medians
//   book_workloads_proc WORKLOAD PATH          one run, one line
//
// Pin it for stable figures: `taskset -c 2 book_workloads_proc`. With WARM=1
// the bare book first runs the stream once and is cleared, so that the timed
// run finds its memory touched already: the book's own cost without the
// first-touch page faults that dominate growth on a busy machine.
// book_workloads_instructions.py counts the instructions per order of both
// paths instead, which do not vary from run to run as the timings do.
//
// The streams. Every stream is drawn from splitmix64 (state += 0x9E3779B97F4A7C15;
// z = state; z = (z ^ z >> 30) * 0xBF58476D1CE4E5B9; z = (z ^ z >> 27) *
// 0x94D049BB133111EB; out = z ^ z >> 31) with its state starting at 27;
// draw(n) is the next output modulo n. Order k (from 0) gets serial k + 1, and
// its id is its serial except in deep_10m_packed. The mid is 1,000,000 ticks.
// Per order the draws come in this order: kind (draw(100), mixed shapes
// only), side (draw(2): 0 buy, 1 sell), price (as below), quantity (1 +
// draw(100)), trader (1 + draw(1000)); a cancel takes the draws of a
// passive limit, then its pick (draw(live count)).
//   deep_1m, deep_10m   1,000,000 / 10,000,000 limit orders on 20 levels a
//                       side: buys at mid - 1 - draw(20), sells at mid + 1 +
//                       draw(20); nothing crosses.
//   deep_10m_packed     deep_10m with the ids packed as the trader packs them
//                       (agent << 48 | tick << 24 | share << 8 | sequence, for
//                       agent = serial % 1000, n = serial / 1000 its n-th
//                       order: tick = n >> 8, share = n * 7 & 0xFFFF, sequence
//                       = n & 0xFF), so consecutive orders have unrelated ids.
//   wide                10,000,000 limit orders, buys at mid - 1 -
//                       draw(50,000), sells at mid + 1 + draw(50,000).
//   mixed               10,000,000 orders: kind < 60 a passive limit (buys at
//                       centre - 1 - draw(20), sells at centre + 1 + draw(20),
//                       centre the midpoint of the best prices, or the mid
//                       while a side is empty, rounded down); kind < 85 a
//                       cancel of the live order at position draw(live count)
//                       of the live list; else a marketable order: with
//                       offset draw(6), offset 0 a market order, else a limit
//                       offset - 1 ticks through the opposite best (a market
//                       order when that side is empty).
//   shallow             as mixed, but a limit drawn while 800 or more orders
//                       rest becomes a cancel: the book holds about 800.
//   cancel_heavy        the first 2,000,000 orders passive limits as in mixed,
//                       then kind < 40 a passive limit, kind < 90 a cancel,
//                       else marketable, as in mixed.
// A cancel carries the target's id and side (its own draws of side and
// price are dropped); a cancel drawn while nothing rests stays the passive
// limit it drew. The live list: every order that rests is appended; a removed
// order's place is taken by the list's last entry. Fills (which remove
// resting orders) follow price-time priority, so generating a stream needs a
// book: the generator runs it through OrderBook.
//
// Streams are generated once into $TMPDIR/qorv-book-workloads/ and read back
// by every run, so that the process that measures holds nothing else.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/platform.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/engine_io.hpp"
#include "engine/matching.hpp"
#include "engine/order_book.hpp"
#include "engine/run_loops.hpp"
#include "messages/monitor_update_message.hpp"

extern char** environ;

namespace {

using namespace qorv::engine;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t mid = 1'000'000;
constexpr std::uint32_t price_scale = 100;
constexpr std::size_t intake_batch = 64;

// ---- streams -------------------------------------------------------------

enum class Kind : std::uint8_t { Limit, Market, Cancel };

// One order of a stream; the id is derived from the serial (or, for a
// cancel, from the target's serial).
struct StreamOrder {
    std::uint32_t serial = 0;  // the order's own, or the cancel's target
    std::int32_t offset = 0;   // limit price in ticks minus mid
    std::uint32_t quantity = 0;
    std::uint32_t trader = 0;
    Kind kind = Kind::Limit;
    Side side = Side::Buy;
};

struct Shape {
    std::string_view name;
    std::size_t orders;
    bool packed_ids;
    // Kind thresholds of draw(100); limit_until 100 means no kind draw.
    int limit_until;
    int cancel_until;
    std::size_t passive_prefix;   // leading orders that are passive limits only
    std::size_t live_cap;         // a limit drawn at this many live orders becomes a cancel (0: none)
    std::int64_t levels;          // fixed-level price range of the insert-only shapes (0: around the centre)
};

constexpr Shape shapes[] = {
    {"deep_1m", 1'000'000, false, 100, 100, 0, 0, 20},
    {"deep_10m", 10'000'000, false, 100, 100, 0, 0, 20},
    {"deep_10m_packed", 10'000'000, true, 100, 100, 0, 0, 20},
    {"wide", 10'000'000, false, 100, 100, 0, 0, 50'000},
    {"shallow", 10'000'000, false, 60, 85, 0, 800, 0},
    {"mixed", 10'000'000, false, 60, 85, 0, 0, 0},
    {"cancel_heavy", 10'000'000, false, 40, 90, 2'000'000, 0, 0},
};

const Shape* find_shape(std::string_view name) {
    for (const Shape& s : shapes) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

std::uint64_t order_id(const Shape& shape, std::uint32_t serial) {
    if (!shape.packed_ids) return serial;
    const std::uint64_t agent = serial % 1000;
    const std::uint64_t n = serial / 1000;
    return agent << 48 | ((n >> 8) & 0xFFFFFF) << 24 | ((n * 7) & 0xFFFF) << 8 | (n & 0xFF);
}

class SplitMix {
public:
    explicit SplitMix(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::uint64_t draw(std::uint64_t n) { return next() % n; }

private:
    std::uint64_t state_;
};

IncomingOrder incoming(const Shape& shape, const StreamOrder& s, std::uint64_t sequence) {
    IncomingOrder order{.order_id = order_id(shape, s.serial),
                        .timestamp = sequence,
                        .sequence = sequence,
                        .trader_id = s.trader,
                        .quantity = s.quantity,
                        .stock_id = 0,
                        .side = s.side};
    switch (s.kind) {
        case Kind::Limit: order.kind = order_kind::Limit{mid + s.offset}; break;
        case Kind::Market: order.kind = order_kind::Market{}; break;
        case Kind::Cancel: order.kind = order_kind::Cancel{order.order_id}; break;
    }
    return order;
}

std::vector<StreamOrder> generate(const Shape& shape) {
    SplitMix rng(27);
    OrderBook book(price_scale);
    MatchingState matching;
    std::vector<MatchEvent> events;
    std::vector<StreamOrder> stream;
    stream.reserve(shape.orders);
    // Live serials with the side they rest on; place[serial] is the serial's
    // position in `live` (valid while it is live).
    std::vector<std::uint32_t> live;
    std::vector<std::uint32_t> place(shape.orders + 1, 0);
    std::vector<std::uint8_t> sells(shape.orders + 1, 0);  // 1: the serial rests on the ask side
    auto remove_live = [&](std::uint32_t serial) {
        const std::uint32_t at = place[serial];
        live[at] = live.back();
        place[live[at]] = at;
        live.pop_back();
    };

    for (std::size_t k = 0; k < shape.orders; ++k) {
        const auto serial = static_cast<std::uint32_t>(k + 1);
        int kind = 0;  // < limit_until: limit; < cancel_until: cancel; else marketable
        if (shape.limit_until < 100 && k >= shape.passive_prefix) kind = static_cast<int>(rng.draw(100));
        const bool wants_cancel = kind >= shape.limit_until && kind < shape.cancel_until;
        const bool capped_limit = kind < shape.limit_until && shape.live_cap != 0 && live.size() >= shape.live_cap;
        const bool cancel = (wants_cancel || capped_limit) && !live.empty();
        const bool marketable = kind >= shape.cancel_until;

        StreamOrder s;
        s.serial = serial;
        s.side = rng.draw(2) == 0 ? Side::Buy : Side::Sell;
        const auto best_bid = book.best_bid();
        const auto best_ask = book.best_ask();
        std::int64_t price = 0;
        if (shape.levels != 0) {
            const auto away = 1 + static_cast<std::int64_t>(rng.draw(static_cast<std::uint64_t>(shape.levels)));
            price = s.side == Side::Buy ? mid - away : mid + away;
        } else if (marketable) {
            const auto offset = static_cast<std::int64_t>(rng.draw(6));
            const auto opposite = s.side == Side::Buy ? best_ask : best_bid;
            if (offset == 0 || !opposite) {
                s.kind = Kind::Market;
                price = mid;
            } else {
                price = s.side == Side::Buy ? *opposite + offset - 1 : *opposite - (offset - 1);
            }
        } else {
            std::int64_t centre = mid;
            if (best_bid && best_ask) centre = (*best_bid + *best_ask) >> 1;
            const auto away = 1 + static_cast<std::int64_t>(rng.draw(20));
            price = s.side == Side::Buy ? centre - away : centre + away;
        }
        s.offset = static_cast<std::int32_t>(price - mid);
        s.quantity = 1 + static_cast<std::uint32_t>(rng.draw(100));
        s.trader = 1 + static_cast<std::uint32_t>(rng.draw(1000));
        if (cancel) {
            const std::uint32_t target = live[rng.draw(live.size())];
            s.kind = Kind::Cancel;
            s.serial = target;
            s.side = sells[target] != 0 ? Side::Sell : Side::Buy;
            s.offset = 0;
        }

        events.clear();
        book.apply_order(matching, incoming(shape, s, k + 1), events);
        for (const MatchEvent& e : events) {
            if (e.kind == MatchEventKind::Rested) {
                place[serial] = static_cast<std::uint32_t>(live.size());
                sells[serial] = s.side == Side::Sell ? 1 : 0;
                live.push_back(serial);
            } else if (e.is_fill() && e.resting_filled) {
                // Ids are the serials wherever something fills (the one
                // shape with packed ids only rests).
                remove_live(static_cast<std::uint32_t>(e.resting_order_id));
            } else if (e.kind == MatchEventKind::CancelSuccess) {
                remove_live(s.serial);
            }
        }
        stream.push_back(s);
    }
    return stream;
}

std::filesystem::path stream_file(const Shape& shape) {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path dir = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                                      "qorv-book-workloads";
    std::filesystem::create_directories(dir);
    return dir / fmt::format("{}-v1.bin", shape.name);
}

void write_stream(const std::filesystem::path& path, const std::vector<StreamOrder>& stream) {
    const auto partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(stream.data()),
                  static_cast<std::streamsize>(stream.size() * sizeof(StreamOrder)));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", partial.c_str());
            std::exit(1);
        }
    }
    std::filesystem::rename(partial, path);
}

std::vector<StreamOrder> read_stream(const std::filesystem::path& path, const Shape& shape) {
    std::vector<StreamOrder> stream(shape.orders);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(stream.data()), static_cast<std::streamsize>(stream.size() * sizeof(StreamOrder)));
    if (!in || in.gcount() != static_cast<std::streamsize>(stream.size() * sizeof(StreamOrder))) {
        std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
        std::exit(1);
    }
    return stream;
}

void ensure_stream(const Shape& shape) {
    const auto path = stream_file(shape);
    if (std::filesystem::exists(path)) return;
    std::fprintf(stderr, "generating %s ...\n", std::string(shape.name).c_str());
    write_stream(path, generate(shape));
}

// ---- measuring -------------------------------------------------------------

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

// FNV-1a over the final book (every level's price and total, every order in
// queue order) and the trade count.
class Checksum {
public:
    void add(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h_ ^= (v >> (8 * i)) & 0xFF;
            h_ *= 0x100000001B3ULL;
        }
    }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 0xCBF29CE484222325ULL;
};

std::uint64_t book_checksum(const OrderBook& book, std::uint64_t trades) {
    Checksum sum;
    sum.add(trades);
    for (Side side : {Side::Buy, Side::Sell}) {
        book.for_each_level(side, [&](std::int64_t price, const PriceLevel& level) {
            sum.add(static_cast<std::uint64_t>(price));
            sum.add(level.total_quantity);
            for (const RestingOrder& o : book.queue(level)) {
                sum.add(o.order_id);
                sum.add(o.sequence);
                sum.add(o.quantity);
                sum.add(o.trader_id);
            }
        });
    }
    return sum.value();
}

struct RunResult {
    double seconds = 0;
    double cpu_seconds = 0;  // of this thread: on a busy machine, the time it actually ran
    long rss_before_kib = 0;  // with the stream in its input form
    long rss_after_kib = 0;   // the same, with the book grown
    std::size_t resting = 0;
    std::uint64_t checksum = 0;
};

// Serves the stream's SubmitOrders the way the ZeroMQ gateway does: a batch
// of up to 64 moved at a time out of the stream (the gateway's channel) into
// the transport's own batch, handed out from there one by one, the rest of
// the batch shown as the look-ahead.
class StreamIo final : public EngineIo {
public:
    explicit StreamIo(std::vector<OrderInput> orders) : orders_(std::move(orders)) { taken_.reserve(intake_batch); }

    bool done() const { return next_ == orders_.size() && batch_next_ == batch_end_; }

    std::optional<OrderInput> try_recv_order() override {
        if (OrderInput* item = take_order()) return std::move(*item);
        return std::nullopt;
    }
    std::span<const OrderInput> upcoming_orders() override { return std::span<const OrderInput>(batch_next_, batch_end_); }
    std::optional<OrderInput> recv_order() override { return try_recv_order(); }
    std::optional<OrderInput> recv_order_timeout(std::chrono::nanoseconds) override { return try_recv_order(); }
    std::optional<ControlCommand> try_recv_command() override { return std::nullopt; }
    bool send_feedback(std::span<const std::uint8_t>) override { return true; }
    bool send_monitor_update(MonitorUpdate&&) override { return true; }
    bool send_response(CommandResponse&&) override { return true; }
    void emit_feedback_document(const nlohmann::json&) override {}
    std::size_t order_queue_len() override {
        return orders_.size() - next_ + static_cast<std::size_t>(batch_end_ - batch_next_);
    }

private:
    OrderInput* take_order_slow() override {
        if (next_ == orders_.size()) return nullptr;
        const std::size_t n = std::min(orders_.size() - next_, intake_batch);
        taken_.clear();
        for (std::size_t k = 0; k < n; ++k) taken_.push_back(std::move(orders_[next_ + k]));
        next_ += n;
        batch_next_ = taken_.data();
        batch_end_ = taken_.data() + taken_.size();
        return batch_next_++;
    }

    std::vector<OrderInput> orders_;
    std::size_t next_ = 0;
    std::vector<OrderInput> taken_;
};

// The book's look-ahead before order k, where the book has one.
template <class Book>
void look_ahead(const Book& book, const std::vector<IncomingOrder>& flow, std::size_t k) {
    if constexpr (requires { book.prefetch_far(Book::preview(flow[k])); }) {
        if (!book.lookahead_pays()) return;
        if (k + Book::lookahead_far < flow.size()) book.prefetch_far(Book::preview(flow[k + Book::lookahead_far]));
        if (k + Book::lookahead_near < flow.size()) book.prefetch_near(Book::preview(flow[k + Book::lookahead_near]));
        if (k + Book::lookahead_close < flow.size()) book.prefetch_close(Book::preview(flow[k + Book::lookahead_close]));
    }
}

RunResult run_book(const Shape& shape, const std::vector<StreamOrder>& stream) {
    std::vector<IncomingOrder> flow;
    flow.reserve(stream.size());
    for (std::size_t k = 0; k < stream.size(); ++k) flow.push_back(incoming(shape, stream[k], k + 1));
    OrderBook book(price_scale);
    MatchingState matching;
    std::vector<MatchEvent> events;
    events.reserve(1024);
    if (const char* warm = std::getenv("WARM"); warm != nullptr && *warm == '1') {
        for (const IncomingOrder& order : flow) {
            events.clear();
            book.apply_order(matching, order, events);
        }
        book.clear();
        matching = MatchingState{};
    }
    RunResult r;
    r.rss_before_kib = status_kib("VmRSS");

    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    for (std::size_t k = 0; k < flow.size(); ++k) {
        look_ahead(book, flow, k);
        events.clear();
        book.apply_order(matching, flow[k], events);
    }
    const auto end = Clock::now();
    r.cpu_seconds = thread_cpu_seconds() - cpu_start;
    r.rss_after_kib = status_kib("VmRSS");
    r.seconds = std::chrono::duration<double>(end - start).count();
    r.resting = book.order_count();
    r.checksum = book_checksum(book, matching.trade_id_counter);
    return r;
}

Config engine_config() {
    auto config = parse_config_text(R"([engine]
mode = "tick"
stocks = ["QORV"]

[matching]
price_mode = "passive"
price_scale = 100

[feedback]
frequency = "per_n_orders"
n_orders = 64
content = []

[monitor]
enabled = false

[network]
order_endpoint = "tcp://127.0.0.1:1"
feedback_endpoint = "tcp://127.0.0.1:2"
monitor_endpoint = "tcp://127.0.0.1:3"
control_endpoint = "tcp://127.0.0.1:4"

[persistence]
enabled = false
data_dir = "./data"
)");
    if (!config) {
        std::fprintf(stderr, "bad engine configuration\n");
        std::exit(1);
    }
    return *config;
}

RunResult run_engine(const Shape& shape, const std::vector<StreamOrder>& stream) {
    std::vector<OrderInput> orders;
    orders.reserve(stream.size());
    for (std::size_t k = 0; k < stream.size(); ++k) {
        const StreamOrder& s = stream[k];
        SubmitOrder order;
        order.order_id = order_id(shape, s.serial);
        order.trader_id = s.trader;
        order.side = s.side;
        order.market_limit = s.kind == Kind::Market ? MarketLimit::Market : MarketLimit::Limit;
        order.order_type_code = s.kind == Kind::Cancel ? order_type_cancel : 0;
        order.price = s.kind == Kind::Limit ? static_cast<double>(mid + s.offset) / price_scale : 0.0;
        order.quantity = s.quantity;
        order.timestamp = k + 1;
        orders.emplace_back(order);
    }
    auto io = std::make_unique<StreamIo>(std::move(orders));
    StreamIo* stream_io = io.get();
    auto created = Engine::create(engine_config(), std::move(io), qorv::system_platform());
    if (!created) {
        std::fprintf(stderr, "cannot create the engine\n");
        std::exit(1);
    }
    Engine engine = std::move(created).value();
    engine.life_state = LifeState::Running;
    RunResult r;
    r.rss_before_kib = status_kib("VmRSS");

    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    while (!stream_io->done()) main_loop_pass(engine);
    const auto end = Clock::now();
    r.cpu_seconds = thread_cpu_seconds() - cpu_start;
    r.rss_after_kib = status_kib("VmRSS");
    r.seconds = std::chrono::duration<double>(end - start).count();
    r.resting = engine.book.order_count();
    r.checksum = book_checksum(engine.book, engine.matching.trade_id_counter);
    return r;
}

struct Figures {
    double orders_per_second = 0;
    double orders_per_cpu_second = 0;
    double peak_mib = 0;
    double growth_mib = 0;
    double bytes_per_resting = 0;
    std::size_t resting = 0;
    std::uint64_t checksum = 0;
};

// One run in this process; prints one line that the driver reads back.
int run_one(const Shape& shape, std::string_view path) {
    const auto file = stream_file(shape);
    if (!std::filesystem::exists(file)) {
        std::fprintf(stderr, "no stream %s; run without arguments first\n", file.string().c_str());
        return 1;
    }
    RunResult r;
    {
        const std::vector<StreamOrder> stream = read_stream(file, shape);
        if (path == "book") {
            r = run_book(shape, stream);
        } else if (path == "engine") {
            r = run_engine(shape, stream);
        } else {
            std::fprintf(stderr, "path must be book or engine\n");
            return 2;
        }
        const double growth = static_cast<double>(r.rss_after_kib - r.rss_before_kib) * 1024.0;
        std::printf("%s %s orders/s %.0f cpu_orders/s %.0f peak_mib %.1f growth_mib %.1f bytes_per_resting %.1f resting %zu checksum %016llx\n",
                    std::string(shape.name).c_str(), std::string(path).c_str(),
                    static_cast<double>(shape.orders) / r.seconds, static_cast<double>(shape.orders) / r.cpu_seconds,
                    static_cast<double>(status_kib("VmHWM")) / 1024.0,
                    growth / 1048576.0, r.resting == 0 ? 0.0 : growth / static_cast<double>(r.resting), r.resting,
                    static_cast<unsigned long long>(r.checksum));
    }
    return 0;
}

std::optional<Figures> spawn_run(const std::string& self, const Shape& shape, const char* path) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string name(shape.name);
    char* argv[] = {const_cast<char*>(self.c_str()), name.data(), const_cast<char*>(path), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    Figures f;
    char w[64], p[16];
    unsigned long long checksum = 0;
    if (std::sscanf(out.c_str(),
                    "%63s %15s orders/s %lf cpu_orders/s %lf peak_mib %lf growth_mib %lf bytes_per_resting %lf resting "
                    "%zu checksum %llx",
                    w, p, &f.orders_per_second, &f.orders_per_cpu_second, &f.peak_mib, &f.growth_mib,
                    &f.bytes_per_resting, &f.resting, &checksum) != 9) {
        return std::nullopt;
    }
    f.checksum = checksum;
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run_all(const std::string& self) {
    const char* rounds_env = std::getenv("ROUNDS");
    const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 3;
    for (const Shape& shape : shapes) ensure_stream(shape);
    const char* paths[] = {"book", "engine"};
    std::map<std::pair<std::string, std::string>, std::vector<Figures>> runs;
    for (int round = 0; round < rounds; ++round) {
        for (const Shape& shape : shapes) {
            for (const char* path : paths) {
                auto f = spawn_run(self, shape, path);
                if (!f) {
                    std::fprintf(stderr, "%s %s failed\n", std::string(shape.name).c_str(), path);
                    return 1;
                }
                runs[{std::string(shape.name), path}].push_back(*f);
            }
        }
    }
    std::printf("%-16s %-7s %10s %10s %9s %11s %9s %9s %17s\n", "workload", "path", "M orders/s", "(on CPU)",
                "peak MiB", "growth MiB", "B/resting", "resting", "checksum");
    for (const Shape& shape : shapes) {
        for (const char* path : paths) {
            const auto& fs = runs[{std::string(shape.name), path}];
            auto pick = [&](auto member) {
                std::vector<double> v;
                for (const Figures& f : fs) v.push_back(member(f));
                return median(v);
            };
            bool same = true;
            for (const Figures& f : fs) same = same && f.checksum == fs.front().checksum;
            std::printf("%-16s %-7s %10.2f %10.2f %9.1f %11.1f %9.1f %9zu %016llx%s\n",
                        std::string(shape.name).c_str(), path,
                        pick([](const Figures& f) { return f.orders_per_second; }) / 1e6,
                        pick([](const Figures& f) { return f.orders_per_cpu_second; }) / 1e6,
                        pick([](const Figures& f) { return f.peak_mib; }),
                        pick([](const Figures& f) { return f.growth_mib; }),
                        pick([](const Figures& f) { return f.bytes_per_resting; }), fs.front().resting,
                        static_cast<unsigned long long>(fs.front().checksum), same ? "" : " (differs between runs!)");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (argc == 1) return run_all(self);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [WORKLOAD book|engine]\n", argv[0]);
        return 2;
    }
    // The engine's ingress line (INFO) is written for every order while the
    // trade count is a multiple of 1000: a run measured for speed filters it.
    const char* filter = std::getenv("QORV_LOG");
    qorv::log::install(qorv::log::parse_filter(filter != nullptr ? filter : "warn").value_or(qorv::log::Filter{}),
                       false);
    const Shape* shape = find_shape(argv[1]);
    if (shape == nullptr) {
        std::fprintf(stderr, "unknown workload %s\n", argv[1]);
        return 2;
    }
    return run_one(*shape, argv[2]);
}
