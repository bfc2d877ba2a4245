/*
 * Reads a trading schedule from JSON and puts its days in place of the engine's current ones. The
 * readers nest as the document does: the schedule's reader calls the day's for each array element,
 * and that one the session's, with an error at any depth passed up unchanged. The command handler
 * finishes parsing and checking before it touches the engine, so a refused schedule leaves the
 * running one as it was.
 */
#include "engine/schedule_document.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/json_reader.hpp"

namespace qorv::engine {

namespace {

// In the order of AuctionKind, so a variant's index is the kind's.
constexpr std::array<AuctionKind, 6> auction_kinds = {
    AuctionKind::CallCollect, AuctionKind::CallCollectSilent, AuctionKind::CallCollectDisplay,
    AuctionKind::CallMatch,   AuctionKind::QueueOnly,         AuctionKind::Continuous,
};

json::Status read_auction_kind_json(json::Reader& reader, AuctionKind& target) {
    // Built once, on the first call, from the same array that turns the index back into a kind, so
    // names and kinds cannot drift apart.
    static const std::array<json::Variant, 6> variants = [] {
        std::array<json::Variant, 6> v;
        for (std::size_t i = 0; i < auction_kinds.size(); ++i) {
            v[i].name = auction_kind_text(auction_kinds[i]);
        }
        return v;
    }();
    auto index = reader.read_enum(variants);
    if (!index) {
        return unexpected(index.error());
    }
    target = auction_kinds[*index];
    return {};
}

Result<TradingSession> deserialize_trading_session(json::Reader& reader) {
    TradingSession session;
    const json::Member members[] = {
        {"start_us", json::Absent::Fails, [&](json::Reader& r) { return r.read_u64_into(session.start_us); }},
        {"end_us", json::Absent::Fails, [&](json::Reader& r) { return r.read_u64_into(session.end_us); }},
        {"auction", json::Absent::Fails, [&](json::Reader& r) { return read_auction_kind_json(r, session.auction); }},
        {"clear_on_end", json::Absent::Fails, [&](json::Reader& r) { return r.read_bool_into(session.clear_on_end); }},
    };
    if (auto ok = reader.read_record("struct TradingSession", members); !ok) {
        return unexpected(ok.error());
    }
    return session;
}

Result<TradingDay> deserialize_trading_day(json::Reader& reader) {
    TradingDay day;
    // Sessions keep the order of the document. Nothing needs them sorted: advance_day and
    // next_boundary search all of them for the earliest or latest time.
    auto read_session = [&](json::Reader& r) -> json::Status {
        auto session = deserialize_trading_session(r);
        if (!session) {
            return unexpected(session.error());
        }
        day.sessions.push_back(*session);
        return {};
    };
    const json::Member members[] = {
        {"sessions", json::Absent::Fails, [&](json::Reader& r) { return r.read_array(read_session); }},
    };
    if (auto ok = reader.read_record("struct TradingDay", members); !ok) {
        return unexpected(ok.error());
    }
    return day;
}

Result<Schedule> read_schedule(json::Reader& reader) {
    Schedule schedule;
    auto read_day = [&](json::Reader& r) -> json::Status {
        auto day = deserialize_trading_day(r);
        if (!day) {
            return unexpected(day.error());
        }
        schedule.days.push_back(std::move(*day));
        return {};
    };
    const json::Member members[] = {
        {"days", json::Absent::Fails, [&](json::Reader& r) { return r.read_array(read_day); }},
    };
    if (auto ok = reader.read_record("struct Schedule", members); !ok) {
        return unexpected(ok.error());
    }
    return schedule;
}

}  // namespace

Result<Schedule> deserialize_schedule(std::string_view json) {
    return json::read_document<Schedule>(json, read_schedule);
}

// The day's time and the clock stay where they are; only the days, the index and the phase can
// change. An index past the end moves to the last day: 5 with three new days becomes 2. An empty
// list leaves the index alone.
void replace_schedule_days(Engine& engine, std::vector<TradingDay> days) {
    engine.schedule = std::move(days);
    if (!engine.schedule.empty() && engine.current_day >= engine.schedule.size()) {
        engine.current_day = engine.schedule.size() - 1;
    }
    if (engine.mode == EngineMode::Schedule) {
        // Set directly, so no phase-change actions run here, and the next settle_phase compares
        // against this phase. The rule follows when advance_day_clock next ends.
        engine.phase = phase_of_current_day(engine).value_or(SessionPhase::Closed);
    }
}

CommandResponse handle_set_schedule(Engine& engine, std::string_view json) {
    if (engine.mode != EngineMode::Schedule) {
        return response::Error{"SetSchedule only valid in schedule mode"};
    }
    auto schedule = deserialize_schedule(json);
    if (!schedule) {
        return response::Error{fmt::format("Invalid schedule JSON: {}", schedule.error())};
    }
    // Taken before the days are moved out, because the success message still needs the count.
    const std::size_t day_count = schedule->days.size();
    if (day_count == 0) {
        return response::Error{"New schedule must have at least one day"};
    }
    // The index counts from 0, so on day 2 a schedule of two days is refused and one of three is
    // accepted.
    if (day_count <= engine.current_day) {
        return response::Error{fmt::format("New schedule has {} days but current execution is on day {}", day_count,
                                           engine.current_day)};
    }
    replace_schedule_days(engine, std::move(schedule->days));
    return response::Ok{fmt::format("Schedule replaced ({} days, current day {})", day_count, engine.current_day)};
}

}  // namespace qorv::engine
