/*
 * Translates the engine's enumerations to and from text, maps sessions to phases and phases to
 * trading rules, and builds a new Engine from its configuration. In schedule mode, create() turns
 * the configured session times into one trading day before it copies the remaining settings.
 * Later, phase_of_current_day finds the session around the simulated time, phase_for_auction gives
 * its phase, and rule_for_phase gives the rule for handling orders. A bad session time stops
 * construction with an error text that names the session's index.
 */
#include "engine/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qorv::engine {

std::string_view life_state_name(LifeState state) noexcept {
    switch (state) {
        case LifeState::Stopped: return "Stopped";
        case LifeState::Running: return "Running";
        case LifeState::Paused: return "Paused";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new enumerator is not handled.
    return "Stopped";
}

std::optional<LifeState> parse_life_state(std::string_view text) noexcept {
    // Searches by comparing against life_state_name, so the spelling is defined in one place and
    // matching is case-sensitive. A new state must also be added to this list, or its name will
    // not parse. The other two parsers work the same way.
    for (auto s : {LifeState::Stopped, LifeState::Running, LifeState::Paused}) {
        if (life_state_name(s) == text) return s;
    }
    return std::nullopt;
}

std::string_view session_phase_name(SessionPhase phase) noexcept {
    switch (phase) {
        case SessionPhase::Closed: return "Closed";
        case SessionPhase::CallCollectSilent: return "CallCollectSilent";
        case SessionPhase::CallCollectDisplay: return "CallCollectDisplay";
        case SessionPhase::CallMatch: return "CallMatch";
        case SessionPhase::QueueOnly: return "QueueOnly";
        case SessionPhase::Continuous: return "Continuous";
    }
    return "Closed";
}

std::optional<SessionPhase> parse_session_phase(std::string_view text) noexcept {
    for (auto p : {SessionPhase::Closed, SessionPhase::CallCollectSilent, SessionPhase::CallCollectDisplay,
                   SessionPhase::CallMatch, SessionPhase::QueueOnly, SessionPhase::Continuous}) {
        if (session_phase_name(p) == text) return p;
    }
    return std::nullopt;
}

std::string_view reject_reason_text(RejectReason reason) noexcept {
    switch (reason) {
        case RejectReason::MarketClosed: return "market_closed";
        case RejectReason::LunchBreak: return "lunch_break";
        case RejectReason::CircuitBreaker: return "circuit_breaker";
        case RejectReason::Halted: return "halted";
        case RejectReason::LateOrder: return "late_order";
        case RejectReason::CancelForbidden: return "cancel_forbidden";
    }
    return "market_closed";
}

std::optional<RejectReason> parse_reject_reason(std::string_view text) noexcept {
    for (auto r : {RejectReason::MarketClosed, RejectReason::LunchBreak, RejectReason::CircuitBreaker,
                   RejectReason::Halted, RejectReason::LateOrder, RejectReason::CancelForbidden}) {
        if (reject_reason_text(r) == text) return r;
    }
    return std::nullopt;
}

SessionPhase phase_for_auction(AuctionKind kind) noexcept {
    switch (kind) {
        // Plain CallCollect has no phase of its own and shares the silent one, so the two kinds
        // cannot be told apart from the phase.
        case AuctionKind::CallCollect:
        case AuctionKind::CallCollectSilent: return SessionPhase::CallCollectSilent;
        case AuctionKind::CallCollectDisplay: return SessionPhase::CallCollectDisplay;
        case AuctionKind::CallMatch: return SessionPhase::CallMatch;
        case AuctionKind::QueueOnly: return SessionPhase::QueueOnly;
        case AuctionKind::Continuous: return SessionPhase::Continuous;
    }
    return SessionPhase::Closed;
}

TradingRule rule_for_phase(SessionPhase phase) noexcept {
    switch (phase) {
        case SessionPhase::Closed: return rule::Reject{RejectReason::MarketClosed};
        // The fields are publish_indicative, then allow_cancel. Silent collection permits cancels
        // but publishes no indicative; display collection, below, is the reverse.
        case SessionPhase::CallCollectSilent: return rule::PoolCollect{false, true};
        case SessionPhase::CallCollectDisplay: return rule::PoolCollect{true, false};
        case SessionPhase::CallMatch: return rule::PoolMatch{};
        // Gives the same rule as CallCollectDisplay, so only the phase tells the two apart.
        case SessionPhase::QueueOnly: return rule::PoolCollect{true, false};
        case SessionPhase::Continuous: return rule::Continuous{};
    }
    return rule::Reject{RejectReason::MarketClosed};
}

std::optional<SessionPhase> phase_of_current_day(const Engine& engine) noexcept {
    // Tick mode builds no schedule, so day 0 is already past the end and the result is empty,
    // which differs from Closed.
    if (engine.current_day >= engine.schedule.size()) return std::nullopt;
    const auto& day = engine.schedule[static_cast<std::size_t>(engine.current_day)];
    for (const auto& session : day.sessions) {
        // The end is exclusive, so at the instant one session ends and the next begins, only the
        // next matches. If sessions overlap, the first in configuration order wins.
        if (session.start_us <= engine.sim_time_us && engine.sim_time_us < session.end_us) {
            return phase_for_auction(session.auction);
        }
    }
    return SessionPhase::Closed;
}

namespace {

// Digits only, with one optional leading '+'; empty or beyond 64 bits fails.
std::optional<std::uint64_t> parse_time_field(std::string_view field) noexcept {
    // Only one sign is removed: "+9" gives 9, while "++9" fails at the second sign in the loop and
    // "+" alone fails as empty.
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so
        // far, a next digit of 5 gives exactly the 64-bit maximum and passes, while a 6 is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

Result<std::uint64_t> parse_hms_to_us(std::string_view text) {
    std::string_view parts[3];
    std::size_t count = 0;
    std::size_t begin = 0;
    // Runs one step past the last character so that the final field, which no colon follows, is
    // closed too. "09:30" therefore gives two fields and fails the count check below.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ':') {
            // A fourth field must be refused here, before the write, because parts has room for
            // three.
            if (count == 3) return unexpected(fmt::format("Invalid time format '{}', expected HH:MM:SS", text));
            parts[count++] = text.substr(begin, i - begin);
            begin = i + 1;
        }
    }
    if (count != 3) return unexpected(fmt::format("Invalid time format '{}', expected HH:MM:SS", text));

    const auto hour = parse_time_field(parts[0]);
    if (!hour) return unexpected(fmt::format("Invalid hour in '{}'", text));
    const auto minute = parse_time_field(parts[1]);
    if (!minute) return unexpected(fmt::format("Invalid minute in '{}'", text));
    const auto second = parse_time_field(parts[2]);
    if (!second) return unexpected(fmt::format("Invalid second in '{}'", text));
    // Bounds the fields before the arithmetic, which therefore cannot overflow. "24:00:00" is
    // refused, so the latest time is 23:59:59.
    if (*hour > 23 || *minute > 59 || *second > 59) {
        return unexpected(fmt::format("Time out of range: '{}'", text));
    }
    // For "09:30:00" this is 9 * 3600 + 30 * 60 = 34200 seconds, or 34200000000 microseconds.
    return (*hour * 3600 + *minute * 60 + *second) * 1'000'000;
}

namespace {

Result<std::vector<TradingDay>> build_schedule(const ScheduleConfig& config) {
    TradingDay day;
    day.sessions.reserve(config.sessions.size());
    for (std::size_t i = 0; i < config.sessions.size(); ++i) {
        const SessionConfig& entry = config.sessions[i];
        auto start = parse_hms_to_us(entry.start);
        if (!start) return unexpected(fmt::format("Invalid session config [{}]: {}", i, start.error()));
        auto end = parse_hms_to_us(entry.end);
        if (!end) return unexpected(fmt::format("Invalid session config [{}]: {}", i, end.error()));
        // An empty session or one that runs past midnight is refused, so 22:00:00 to 02:00:00 has
        // to be configured as two sessions. Order and overlap between sessions are not checked
        // here.
        if (*end <= *start) {
            return unexpected(fmt::format("Invalid session config [{}]: Session end {} must be after start {}", i,
                                          entry.end, entry.start));
        }
        day.sessions.push_back(TradingSession{*start, *end, entry.auction, entry.clear_on_end});
    }
    std::vector<TradingDay> schedule;
    // The configuration describes a single day, so the schedule starts with exactly one entry.
    schedule.push_back(std::move(day));
    return schedule;
}

}  // namespace

Result<Engine> Engine::create(const Config& config, std::unique_ptr<EngineIo> io, Platform& platform) {
    Engine engine;
    engine.mode = config.engine.mode;
    // Outside schedule mode the sessions are not parsed at all, so a bad session time cannot make
    // construction fail there.
    if (engine.mode == EngineMode::Schedule) {
        auto schedule = build_schedule(config.schedule);
        if (!schedule) return unexpected(std::move(schedule.error()));
        engine.schedule = std::move(*schedule);
        engine.speed = config.schedule.speed;
        engine.clock = config.schedule.clock;
    }

    engine.stocks = config.engine.stocks;
    const FeedbackConfig& fb = config.feedback;
    engine.feedback.frequency = fb.frequency;
    engine.feedback.n_orders = fb.n_orders;
    engine.feedback.interval_ms = fb.interval_ms;
    engine.feedback.lob_depth = fb.lob_depth;
    // The flags start out false in FeedbackSettings, so the list only switches on what it names
    // and a repeated entry has no further effect.
    for (LegacyContentFlag flag : fb.content) {
        switch (flag) {
            case LegacyContentFlag::FullLob: engine.feedback.full_lob = true; break;
            case LegacyContentFlag::LobDelta: engine.feedback.lob_delta = true; break;
            case LegacyContentFlag::Trades: engine.feedback.trades = true; break;
            case LegacyContentFlag::BestPrices: engine.feedback.best_prices = true; break;
            case LegacyContentFlag::Stats: engine.feedback.stats = true; break;
        }
    }
    engine.persistence = config.persistence;
    engine.monitor_enabled = config.monitor.enabled;
    engine.price_scale = config.matching.price_scale;
    engine.monitor_interval_ms = std::max<std::uint64_t>(config.monitor.publish_interval_ms, 10);

    engine.book = OrderBook(config.matching.price_scale, 0);
    engine.matching = MatchingState{0, config.matching.price_mode};

    engine.io = std::move(io);
    // Only the address is kept, so the platform must outlive the engine.
    engine.platform = &platform;
    engine.last_monitor_publish = platform.now();
    engine.constructed_at = platform.now();

    engine.life_state = LifeState::Stopped;
    engine.phase = SessionPhase::Closed;
    // The engine starts Stopped and Closed in both modes, but the rule differs: schedule mode
    // refuses orders as market closed until another rule is set, while the other mode begins with
    // continuous trading.
    if (engine.mode == EngineMode::Schedule) {
        engine.rule = rule::Reject{RejectReason::MarketClosed};
    } else {
        engine.rule = rule::Continuous{};
    }
    return engine;
}

}  // namespace qorv::engine
