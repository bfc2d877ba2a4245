#pragma once
// How far the belief tables moved since a reference copy: the WAD test
// (learn mode: visit-weighted mean absolute change since the reference) and
// the practice validation (practice mode: frozen beliefs against the outcome
// rates observed since the reference). Both run on a schedule in orders
// produced; results go to the log and to the monitor snapshot.
#include <cstdint>
#include <unordered_map>

#include "model/base_model.hpp"

namespace qorv::trader {

// Thresholds at or below which a table counts as settled.
inline constexpr double kMiuWadPass = 0.001;
inline constexpr double kTvalueWadPass = 0.01;

// Copies the belief tables as the new reference and notes the time.
void take_wad_init_snapshot(BaseModel& model);

struct WadOfTable {
    double wad = 0.0;
    std::uint64_t entries = 0;
};
WadOfTable wad_of_table(const BeliefTable& current, const BeliefTable& reference);
WadOfTable wad_of_tvalue(const BeliefStore& beliefs, const std::unordered_map<std::string, TvalueTable>& reference);

// Measures, logs, records into the snapshot (when its lock is free), then
// takes a new reference.
WadResult run_wad_test(BaseModel& model);

struct PracticeDeviation {
    double mad = 0.0;
    std::uint64_t tested = 0;
    std::uint64_t within = 0;
};
PracticeDeviation practice_deviation(const BeliefTable& current, const BeliefTable& reference);
PracticeDeviation practice_deviation_tvalue(const BeliefStore& beliefs,
                                            const std::unordered_map<std::string, TvalueTable>& reference);

// Validates the three kinds, logs and records; the reference stays.
PracticeValidation run_practice_validation(BaseModel& model);

// Once per running pass: the automatic test (or validation in practice
// mode) when due.
void wad_schedule_check(BaseModel& model);

// Once per running pass after the slow-down: the first reference, once
// 1000 orders have been produced.
void first_reference_check(BaseModel& model);

}  // namespace qorv::trader
