#pragma once
// The schedule document of SetSchedule: a list of trading days in the
// engine's own units (microseconds of the day), read strictly, and the
// replacement of a running engine's days.
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "engine/engine.hpp"
#include "messages/command_response.hpp"

namespace qorv::engine {

struct Schedule {
    std::vector<TradingDay> days;
    bool operator==(const Schedule&) const = default;
};

// Reads the whole text as one Schedule. Each record is an object (members in
// any order, unknown ones skipped) or an array of its member values; every
// member is required. The error text ends with the line and column.
Result<Schedule> deserialize_schedule(std::string_view json);

// Installs `days` as the engine's schedule. The current day index stays
// (pulled back to the last day if the list is shorter); in schedule mode the
// phase is looked up again at once for the simulated time. The rule follows
// at the next clock step or Start; clock, pool and book are not touched.
void replace_schedule_days(Engine& engine, std::vector<TradingDay> days);

// The SetSchedule command: refuses outside schedule mode, on a document that
// does not read, on an empty day list and on a list that would end before
// the current day; otherwise replaces the days.
CommandResponse handle_set_schedule(Engine& engine, std::string_view json);

}  // namespace qorv::engine
