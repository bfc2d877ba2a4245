/*
 * Turns the engine's live state into one MonitorUpdate message. build_monitor_update first takes
 * and resets the interval counters, then reads the order book, status, config, rule and
 * persistence channels, with the helpers above it each shaping one part of the result. It is no
 * plain read: a second call in the same interval would find the counters at zero and the price
 * updates gone. The caller therefore has to send or keep what it gets back. Config, life state,
 * rule and uptime are filled whether monitoring is on or off.
 */
#include "engine/monitor_update.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/order_book.hpp"

namespace qorv::engine {

namespace {

// The book figures, whatever the depth of the snapshot, walk every level.
constexpr std::uint64_t monitor_snapshot_depth = 5;

// The switch has no default, so a compiler can warn when a new state lacks a case; the return
// after it covers values outside the enumerators.
std::string_view channel_state_text(ChannelState state) noexcept {
    switch (state) {
        case ChannelState::Normal: return "normal";
        case ChannelState::SoftBp: return "soft_bp";
        case ChannelState::HardBp: return "hard_bp";
        case ChannelState::Overflow: return "overflow";
    }
    return "normal";
}

std::uint64_t side_volume(const OrderBook& book, Side side) {
    std::uint64_t volume = 0;
    book.for_each_level(side, [&](std::int64_t, const PriceLevel& level) { volume += level.total_quantity; });
    return volume;
}

ConfigSnapshot config_snapshot(const Engine& engine) {
    ConfigSnapshot c;
    c.mode = std::string(engine_mode_text(engine.mode));
    c.price_mode = std::string(price_mode_text(engine.matching.price_mode));
    c.price_scale = engine.price_scale;
    c.stocks = engine.stocks;
    c.feedback_frequency = std::string(legacy_frequency_text(engine.feedback.frequency));
    c.feedback_n_orders = engine.feedback.n_orders;
    c.feedback_interval_ms = engine.feedback.interval_ms;
    c.feedback_lob_depth = engine.feedback.lob_depth;
    // The order of this table is the order of the names in feedback_content, and a switch that is
    // off leaves no entry.
    const std::pair<bool, LegacyContentFlag> switches[] = {
        {engine.feedback.full_lob, LegacyContentFlag::FullLob},
        {engine.feedback.lob_delta, LegacyContentFlag::LobDelta},
        {engine.feedback.trades, LegacyContentFlag::Trades},
        {engine.feedback.best_prices, LegacyContentFlag::BestPrices},
        {engine.feedback.stats, LegacyContentFlag::Stats},
    };
    for (const auto& [on, flag] : switches) {
        if (on) {
            c.feedback_content.emplace_back(legacy_content_flag_text(flag));
        }
    }
    c.monitor_enabled = engine.monitor_enabled;
    c.monitor_publish_interval_ms = engine.monitor_interval_ms;
    c.persistence_master_enabled = engine.persistence.enabled;
    c.persistence_trade_records = engine.persistence.trade_records.enabled;
    c.persistence_order_history = engine.persistence.trade_intents.enabled;
    c.persistence_lob_snapshots = engine.persistence.lob_snapshots.enabled;
    return c;
}

PersistenceState persistence_state(const Engine& engine, const PersistenceRuntime& runtime) {
    // The stream's enum value indexes engine.persistence_streams, so the enumerators and that
    // array must stay in the same order. A null `tx` means no writers are running: nothing is
    // queued then, and the configured channel capacity stands in for the channel's own.
    auto stream = [&](PersistenceStream s, std::size_t pending, const auto* tx) {
        const PersistenceStreamBookkeeping& b = engine.persistence_streams[static_cast<std::size_t>(s)];
        const std::uint64_t queued = tx ? tx->len() : 0;
        // A channel that reports no capacity gives 0 here, which persistence_stream_state raises
        // to 1 before it divides.
        const std::uint64_t capacity = tx ? tx->capacity().value_or(0) : engine.persistence.channel_capacity_batches;
        return persistence_stream_state(persistence_dropped_rows(engine, s), b.channel_state, pending, queued,
                                        capacity);
    };
    const PersistenceWriters* w = runtime.writers ? &*runtime.writers : nullptr;
    PersistenceState state;
    state.run_id = runtime.run_id;
    state.trade_intents = stream(PersistenceStream::TradeIntents, engine.pending_intent_rows.size(),
                                 w ? &w->intents_tx : nullptr);
    state.lob_snapshots =
        stream(PersistenceStream::LobSnapshots, engine.pending_lob_rows.size(), w ? &w->lobs_tx : nullptr);
    state.trade_records =
        stream(PersistenceStream::TradeRecords, engine.pending_trade_rows.size(), w ? &w->trades_tx : nullptr);
    return state;
}

}  // namespace

nlohmann::json rule_kind_object(std::string_view kind) {
    nlohmann::json object = nlohmann::json::object();
    object["kind"] = kind;
    return object;
}

nlohmann::json current_rule_object(const TradingRule& rule) {
    return std::visit(
        [](const auto& r) -> nlohmann::json {
            using R = std::decay_t<decltype(r)>;
            // The last branch takes every alternative not named before it and reads its `reason`,
            // so a new rule type without that member fails to compile until it gets a branch of
            // its own.
            if constexpr (std::is_same_v<R, rule::Continuous>) {
                return rule_kind_object("continuous");
            } else if constexpr (std::is_same_v<R, rule::PoolCollect>) {
                nlohmann::json object = rule_kind_object("pool_collect");
                // nlohmann::json keeps object keys sorted by default, so the order of these
                // assignments does not show in the output.
                object["publish_indicative"] = r.publish_indicative;
                object["allow_cancel"] = r.allow_cancel;
                return object;
            } else if constexpr (std::is_same_v<R, rule::PoolMatch>) {
                return rule_kind_object("pool_match");
            } else {
                nlohmann::json object = rule_kind_object("reject");
                object["reason"] = reject_reason_text(r.reason);
                return object;
            }
        },
        rule);
}

PersistenceStreamState persistence_stream_state(std::uint64_t dropped_count, ChannelState channel_state,
                                                std::uint64_t pending_records, std::uint64_t queued_batches,
                                                std::uint64_t capacity_batches) {
    PersistenceStreamState s;
    s.enabled = true;
    // Wide arithmetic: queued × 100 must not wrap for any 64-bit count.
    const unsigned __int128 capacity = std::max<std::uint64_t>(capacity_batches, 1);
    // The division rounds down: 3 batches queued in a channel of 8 give 300 / 8 = 37.
    const unsigned __int128 pct = static_cast<unsigned __int128>(queued_batches) * 100 / capacity;
    // The cap must come before the narrowing: 3 batches against a capacity of 1 make 300, which
    // would wrap to 44 in eight bits.
    s.channel_fill_pct = static_cast<std::uint8_t>(pct > 100 ? 100 : pct);
    s.channel_state = std::string(channel_state_text(channel_state));
    s.pending_records = pending_records;
    s.total_written_records = 0;
    s.overflow_dropped_count = dropped_count;
    return s;
}

MonitorUpdate build_monitor_update(Engine& engine, std::uint64_t now_us, std::uint64_t elapsed_ms) {
    // Taken before the monitoring check, so that counts from intervals with monitoring off do not
    // pile up and inflate the first rates after it is turned on.
    const std::uint64_t orders = std::exchange(engine.orders_since_monitor, 0);
    const std::uint64_t trades = std::exchange(engine.trades_since_monitor, 0);
    const StatsDelta stats = std::exchange(engine.stats_delta, StatsDelta{});
    // The update takes the price updates only when it carries them; dropped
    // unsent, the list keeps its room, so that filling it again between
    // updates does not grow it from nothing every time.
    std::vector<PriceUpdate> price_updates;
    if (engine.monitor_enabled) {
        price_updates = std::exchange(engine.price_updates, {});
        // The exchange left the engine's list without room. Reserving as much as the last interval
        // used, say 1000 entries, spares an equally busy interval the doublings from 64 up to
        // 1024.
        reserve_price_updates(engine.price_updates, price_updates.size());
    } else {
        engine.price_updates.clear();
    }

    MonitorUpdate update;
    update.timestamp = now_us;
    update.sequence = engine.book.sequence;

    SystemStatus status;
    status.engine_state = std::string(life_state_name(engine.life_state));
    // Tick mode reports the continuous phase whatever engine.phase holds.
    status.phase = std::string(
        session_phase_name(engine.mode == EngineMode::Tick ? SessionPhase::Continuous : engine.phase));
    if (engine.monitor_enabled) {
        const OrderBook& book = engine.book;
        update.lob_snapshot = book.snapshot(monitor_snapshot_depth, now_us, book.sequence);
        const std::optional<std::int64_t> bid = book.best_bid();
        const std::optional<std::int64_t> ask = book.best_ask();
        // An empty side reads as 0.0, so a monitor cannot tell it from a best price of zero.
        status.best_bid = bid ? ticks_to_price(*bid, engine.price_scale) : 0.0;
        status.best_ask = ask ? ticks_to_price(*ask, engine.price_scale) : 0.0;
        // Both prices must be above zero; otherwise a lone bid of 10.0 would show a spread of
        // -10.0.
        status.spread = status.best_bid > 0.0 && status.best_ask > 0.0 ? status.best_ask - status.best_bid : 0.0;
        status.book_bid_levels = book.bid_levels();
        status.book_ask_levels = book.ask_levels();
        status.book_bid_volume = side_volume(book, Side::Buy);
        status.book_ask_volume = side_volume(book, Side::Sell);
        status.total_orders = engine.stats.total_orders_processed;
        status.total_trades = engine.total_trades;
        // The floor of one millisecond keeps the rates finite when no time has passed, as can
        // happen with an interval of 0. 50 orders in 250 ms give 200 per second; in 0 ms they give
        // 50000.
        const double seconds = std::max(static_cast<double>(elapsed_ms) / 1000.0, 0.001);
        status.orders_per_sec = static_cast<double>(orders) / seconds;
        status.trades_per_sec = static_cast<double>(trades) / seconds;
        update.stats_delta = stats;
        update.price_updates = std::move(price_updates);
    }
    status.queue_backlog = 0;
    const auto uptime = engine.platform->now() - engine.constructed_at;
    // A clock reading at or before the construction time gives zero, never a negative uptime.
    status.uptime_sec =
        uptime.count() > 0 ? std::chrono::duration_cast<std::chrono::duration<double>>(uptime).count() : 0.0;
    status.config = config_snapshot(engine);
    update.system_status = std::move(status);

    update.indicative = engine.current_indicative;

    EngineStateSnapshot state;
    state.life_state = std::string(life_state_name(engine.life_state));
    state.current_rule = current_rule_object(engine.rule);
    state.current_time = now_us;
    state.time_source = engine.mode == EngineMode::Schedule ? "Sim" : "Passive";
    update.engine_state = std::move(state);

    // Without a persistence runtime the field keeps its default value.
    if (engine.persistence_runtime) {
        update.persistence_state = persistence_state(engine, *engine.persistence_runtime);
    }
    return update;
}

}  // namespace qorv::engine
