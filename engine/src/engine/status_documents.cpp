#include "engine/status_documents.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/schedule.hpp"

namespace qorv::engine {

namespace {

// Every count in the documents is an unsigned 64-bit number on the wire,
// whatever width the engine keeps it in.
nlohmann::json count(std::uint64_t value) { return nlohmann::json(value); }

nlohmann::json text(std::string_view value) { return nlohmann::json(std::string(value)); }

}  // namespace

std::vector<std::string_view> legacy_content_names(const FeedbackSettings& feedback) {
    const std::pair<bool, LegacyContentFlag> flags[] = {
        {feedback.full_lob, LegacyContentFlag::FullLob},
        {feedback.lob_delta, LegacyContentFlag::LobDelta},
        {feedback.trades, LegacyContentFlag::Trades},
        {feedback.best_prices, LegacyContentFlag::BestPrices},
        {feedback.stats, LegacyContentFlag::Stats},
    };
    std::vector<std::string_view> names;
    for (const auto& [on, flag] : flags) {
        if (on) names.push_back(legacy_content_flag_text(flag));
    }
    return names;
}

// nlohmann::json keeps object members in a std::map, so whatever order they
// are added in, every writer emits them in ascending byte order of the keys.
nlohmann::json status_document(const Engine& engine) {
    nlohmann::json document = nlohmann::json::object();
    document["book_ask_levels"] = count(engine.book.ask_levels());
    document["book_bid_levels"] = count(engine.book.bid_levels());
    document["engine_state"] = text(life_state_name(engine.life_state));
    document["mode"] = text(engine_mode_variant_name(engine.mode));
    document["monitor_enabled"] = engine.monitor_enabled;
    document["total_orders"] = count(engine.stats.total_orders_processed);
    document["total_trades"] = count(engine.total_trades);
    // A trader that drives the day needs to know that it does, where the day
    // stands and where it ends, in its own ticks: the wall clock's status
    // stays as it was.
    if (engine.clock == ScheduleClock::Ticks) {
        document["clock"] = text(schedule_clock_text(engine.clock));
        document["day_ticks"] = count(us_to_ticks(engine.clock_us));
        const std::optional<std::uint64_t> end = schedule_end_us(engine);
        document["day_end_ticks"] = end ? count(us_to_ticks(*end)) : nlohmann::json(nullptr);
    }
    return document;
}

nlohmann::json config_document(const Engine& engine) {
    nlohmann::json persistence = nlohmann::json::object();
    persistence["enabled"] = engine.persistence.enabled;
    persistence["lob_snapshots"] = engine.persistence.lob_snapshots.enabled;
    persistence["trade_intents"] = engine.persistence.trade_intents.enabled;
    persistence["trade_records"] = engine.persistence.trade_records.enabled;

    nlohmann::json content = nlohmann::json::array();
    for (std::string_view name : legacy_content_names(engine.feedback)) content.push_back(text(name));

    nlohmann::json document = nlohmann::json::object();
    document["feedback_content"] = std::move(content);
    document["feedback_frequency"] = text(legacy_frequency_text(engine.feedback.frequency));
    document["lob_depth"] = count(engine.feedback.lob_depth);
    document["monitor_enabled"] = engine.monitor_enabled;
    document["monitor_publish_interval_ms"] = count(engine.monitor_interval_ms);
    document["persistence"] = std::move(persistence);
    document["price_mode"] = text(price_mode_variant_name(engine.matching.price_mode));
    return document;
}

}  // namespace qorv::engine
