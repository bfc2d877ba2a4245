/*
 * Measures the belief tables against a reference copy kept in the model, either by how far their
 * values moved or by how well they match the outcomes counted since. take_wad_init_snapshot fills
 * the reference, and the two run functions compare the tables with it, then log and store the
 * result. wad_schedule_check picks the test and spaces its runs by the order counter, while
 * first_reference_check supplies the initial reference. Entries are matched by key, and those
 * absent from the reference or without new visits do not count.
 */
#include "model/wad_test.hpp"

#include <cmath>

#include "common/log.hpp"

namespace qorv::trader {

namespace {

constexpr double kMiuTolerance = 0.05;
constexpr double kTvalueTolerance = 10.0;
// With 10 new visits one unit of outcome_sum still shifts the observed rate by 0.1, twice
// kMiuTolerance; entries with fewer are too coarse to judge and are skipped.
constexpr std::uint64_t kPracticeMinVisits = 10;
constexpr std::uint64_t kFirstReferenceOrders = 1000;

// The two passes of the weighted mean, over any number of (table,
// reference) pairs sharing one total of new visits.
template <class Pairs>
WadOfTable weighted_change(const Pairs& pairs) {
    // Summed first because each weight needs the final total. With 3 new visits and a change of
    // 0.02 on one entry, and 1 new visit and a change of 0.10 on another, total is 4 and wad is
    // 3/4 * 0.02 + 1/4 * 0.10 = 0.04.
    std::uint64_t total = 0;
    // Each pair is read through its members rather than a structured
    // binding: clang before 16 refuses to capture a binding in a lambda.
    for (const auto& pair : pairs) {
        const auto* ref = pair.second;
        pair.first->for_each([&](std::uint64_t key, const auto& e) {
            const auto* r = ref->find(key);
            // Counts are unsigned, so they are compared before subtracting: a count below the
            // reference would otherwise wrap to a huge weight.
            if (r != nullptr && e.visits > r->visits) total += e.visits - r->visits;
        });
    }
    WadOfTable out;
    // No new visits gives wad 0 and entries 0. That 0 passes the limit, so entries tells an idle
    // table from a settled one.
    if (total == 0) return out;
    const double w = static_cast<double>(total);
    for (const auto& pair : pairs) {
        const auto* ref = pair.second;
        pair.first->for_each([&](std::uint64_t key, const auto& e) {
            const auto* r = ref->find(key);
            // Must skip just what the first pass skipped, or the weights would no longer add up to
            // 1.
            if (r == nullptr || e.visits <= r->visits) return;
            const double d = static_cast<double>(e.visits - r->visits);
            out.wad += d / w * std::abs(static_cast<double>(e.value) - static_cast<double>(r->value));
            ++out.entries;
        });
    }
    return out;
}

void record_deviation(PracticeDeviation& out, double dev, double tolerance, double& total) {
    total += dev;
    ++out.tested;
    if (dev <= tolerance) ++out.within;
}

bool passes(double wad, double limit) noexcept { return wad <= limit; }  // NaN does not pass

}  // namespace

void take_wad_init_snapshot(BaseModel& model) {
    // Assigned into the previous reference: the two belief tables keep
    // their slots when they have not grown; the map of per-type tables
    // copies each of its few tables afresh.
    model.wad_init_miu_b = model.beliefs.miu_b;
    model.wad_init_miu_s = model.beliefs.miu_s;
    model.wad_init_tvalue = model.beliefs.tvalue;
    // Also the mark that a reference exists: first_reference_check acts only while this is 0.
    model.wad_init_time = model.sim_time;
    QORV_INFO(kModelTarget, "WAD init snapshot taken time={}", model.sim_time);
}

WadOfTable wad_of_table(const BeliefTable& current, const BeliefTable& reference) {
    const std::pair<const BeliefTable*, const BeliefTable*> one[] = {{&current, &reference}};
    return weighted_change(one);
}

// Pools the types into one mean, so a type with many new visits outweighs a quiet one. A type that
// the reference lacks is left out.
WadOfTable wad_of_tvalue(const BeliefStore& beliefs, const std::unordered_map<std::string, TvalueTable>& reference) {
    std::vector<std::pair<const TvalueTable*, const TvalueTable*>> pairs;
    for (const auto& [type, table] : beliefs.tvalue) {
        if (const auto it = reference.find(type); it != reference.end()) pairs.emplace_back(&table, &it->second);
    }
    return weighted_change(pairs);
}

WadResult run_wad_test(BaseModel& model) {
    const WadOfTable b = wad_of_table(model.beliefs.miu_b, model.wad_init_miu_b);
    const WadOfTable s = wad_of_table(model.beliefs.miu_s, model.wad_init_miu_s);
    const WadOfTable t = wad_of_tvalue(model.beliefs, model.wad_init_tvalue);
    WadResult r{b.wad,
                s.wad,
                t.wad,
                passes(b.wad, kMiuWadPass),
                passes(s.wad, kMiuWadPass),
                passes(t.wad, kTvalueWadPass),
                b.entries,
                s.entries,
                t.entries,
                model.sim_time};
    QORV_INFO(kModelTarget,
              "WAD test completed miu_b={:.6f} miu_b_pass={} miu_s={:.6f} miu_s_pass={} tvalue={:.6f} tvalue_pass={}",
              r.miu_b_wad, r.miu_b_passed, r.miu_s_wad, r.miu_s_passed, r.tvalue_wad, r.tvalue_passed);
    write_snapshot(model.snapshot, [&](MonitorSnapshot& snap) { push_wad_result(snap, r); });
    // Comes after the measurement, so that the next test covers only the change from here on;
    // taken earlier, the tables would be compared with themselves and give 0.
    take_wad_init_snapshot(model);
    return r;
}

PracticeDeviation practice_deviation(const BeliefTable& current, const BeliefTable& reference) {
    PracticeDeviation out;
    double total = 0.0;
    current.for_each([&](std::uint64_t key, const BeliefEntry& e) {
        const BeliefEntry* found = reference.find(key);
        if (found == nullptr) return;
        const BeliefEntry& r = *found;
        // With 50 visits and outcome_sum 20 now against 30 and 8 in the reference, n is 20, s is
        // 12 and the rate 0.6; a value of 0.63 deviates by 0.03 and is within. A count below the
        // reference becomes 0 and is then skipped.
        const std::uint64_t n = e.visits > r.visits ? e.visits - r.visits : 0;
        const std::int64_t s = std::max<std::int64_t>(std::int64_t{e.outcome_sum} - r.outcome_sum, 0);
        if (n < kPracticeMinVisits) return;
        const double rate = static_cast<double>(s) / static_cast<double>(n);
        record_deviation(out, std::abs(static_cast<double>(e.value) - rate), kMiuTolerance, total);
    });
    if (out.tested != 0) out.mad = total / static_cast<double>(out.tested);
    return out;
}

PracticeDeviation practice_deviation_tvalue(const BeliefStore& beliefs,
                                            const std::unordered_map<std::string, TvalueTable>& reference) {
    PracticeDeviation out;
    double total = 0.0;
    for (const auto& [type, table] : beliefs.tvalue) {
        const auto ref = reference.find(type);
        if (ref == reference.end()) continue;
        table.for_each([&](std::uint64_t key, const TvalueEntry& e) {
            const TvalueEntry* found = ref->second.find(key);
            if (found == nullptr) return;
            const TvalueEntry& r = *found;
            const std::uint64_t n = e.visits > r.visits ? e.visits - r.visits : 0;
            if (n < kPracticeMinVisits) return;
            // Profits since the reference, in single precision and unclamped.
            const float s = e.outcome_sum - r.outcome_sum;
            const double rate = static_cast<double>(s) / static_cast<double>(n);
            // Every tested entry weighs the same in the mean, whatever its type or visit count,
            // unlike in the WAD.
            record_deviation(out, std::abs(static_cast<double>(e.value) - rate), kTvalueTolerance, total);
        });
    }
    if (out.tested != 0) out.mad = total / static_cast<double>(out.tested);
    return out;
}

PracticeValidation run_practice_validation(BaseModel& model) {
    const PracticeDeviation b = practice_deviation(model.beliefs.miu_b, model.wad_init_miu_b);
    const PracticeDeviation s = practice_deviation(model.beliefs.miu_s, model.wad_init_miu_s);
    const PracticeDeviation t = practice_deviation_tvalue(model.beliefs, model.wad_init_tvalue);
    const PracticeValidation v{b.mad, b.tested, b.within, s.mad,    s.tested,
                               s.within, t.mad, t.tested, t.within, model.sim_time};
    QORV_INFO(kModelTarget,
              "Practice validation miu_b_mad={:.4f} miu_b_tested={} miu_b_within={} miu_s_mad={:.4f} miu_s_tested={}",
              v.miu_b_mad, v.miu_b_tested, v.miu_b_within, v.miu_s_mad, v.miu_s_tested);
    write_snapshot(model.snapshot, [&](MonitorSnapshot& snap) { snap.practice_validation = v; });
    return v;
}

void wad_schedule_check(BaseModel& model) {
    // After a full reset the counter restarts below the last run's mark; the
    // difference must not wrap, so the schedule waits for it to catch up.
    if (model.order_counter < model.wad_start_after || !model.wad_auto_enabled ||
        model.order_counter < model.wad_last_orders || model.order_counter - model.wad_last_orders < model.wad_interval) {
        return;
    }
    if (model.beliefs.practice) {
        (void)run_practice_validation(model);
    } else {
        (void)run_wad_test(model);
    }
    // Marks the actual counter, not the due one: with an interval of 1000 and a last mark of 5000,
    // a run at 6200 makes the next one due at 7200.
    model.wad_last_orders = model.order_counter;
}

void first_reference_check(BaseModel& model) {
    if (model.wad_init_time == 0 && model.order_counter >= kFirstReferenceOrders) take_wad_init_snapshot(model);
}

}  // namespace qorv::trader
