/*
 * Expands a sweep's grid of values and seeds into numbered runs, and carries the resulting plan to
 * JSON and back. make_plan bounds the size of the grid, reads the base files, tries the values
 * alone and then combined, and lists the runs only once all of them pass. The numbering it gives
 * is what plan_from_json insists on when a stored plan is read. same_experiment holds two plans
 * against each other, and the TOML helpers serve it by naming the key where two base files part.
 * Values are matched to varied keys by position throughout, so the order of `vary` must not change
 * within a plan.
 */
#include "sweep/plan.hpp"

#include "common/toml_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace qorv::sweep {

namespace {

using nlohmann::json;

// Pairs values[i] with vary[i], so `values` must be at least as long as `vary`. With nothing
// varied the text is the seed alone.
std::string describe_values(const std::vector<Parameter>& vary, const std::vector<ParamValue>& values,
                            std::uint64_t seed) {
    std::string out;
    for (std::size_t i = 0; i < vary.size(); ++i) out += fmt::format("{}={} ", vary[i].column, value_text(values[i]));
    return out + fmt::format("seed={}", seed);
}

// A key with a dot in it is quoted so that a message shows it as one key: `a.b` after "vary."
// reads vary."a.b", not a table within a table.
std::string quoted_key(const std::string& key) {
    return key.find('.') == std::string::npos ? key : fmt::format("\"{}\"", key);
}

// The first key at which two TOML documents differ, for a message.
std::optional<std::string> first_difference(const toml::table& a, const toml::table& b, const std::string& prefix) {
    // The union of both tables' keys, sorted, so a key that only one side has is met too, and the
    // answer does not depend on the order in which the files were written.
    std::set<std::string> keys;
    for (const auto& [k, v] : a) keys.insert(std::string(k.str()));
    for (const auto& [k, v] : b) keys.insert(std::string(k.str()));
    for (const std::string& key : keys) {
        const std::string path = prefix.empty() ? key : prefix + "." + key;
        const toml::node* x = a.get(key);
        const toml::node* y = b.get(key);
        if (x == nullptr || y == nullptr) return path;
        // Two tables are searched deeper, which gives a dotted path to the exact key. When nothing
        // differs inside, the search goes on with the next key here.
        if (x->is_table() && y->is_table()) {
            if (auto d = first_difference(*x->as_table(), *y->as_table(), path)) return d;
            continue;
        }
        // Everything but a pair of tables is compared by type and formatted text, so spacing and
        // comments in the source do not count as a difference.
        std::ostringstream tx, ty;
        tx << toml::toml_formatter(*x);
        ty << toml::toml_formatter(*y);
        if (x->type() != y->type() || tx.str() != ty.str()) return path;
    }
    return std::nullopt;
}

// Gives "?" when either text does not parse, or when the texts differ but their parsed contents do
// not.
std::string differing_key(const std::string& earlier, const std::string& now) {
    auto a = toml_reader::parse_document(earlier);
    auto b = toml_reader::parse_document(now);
    if (!a || !b) return "?";
    return first_difference(*a, *b, "").value_or("?");
}

// The visit keeps the kind of number: an integer becomes a JSON integer and a double a JSON float,
// which value_from_json relies on to restore the same alternative.
json value_json(const ParamValue& value) {
    return std::visit([](const auto& v) { return json(v); }, value);
}

// 240 comes back as an integer and 240.0 as a double. The difference matters, since
// same_experiment compares the kinds.
Result<ParamValue> value_from_json(const json& j) {
    if (j.is_number_integer()) return ParamValue(j.get<std::int64_t>());
    if (j.is_number_float()) return ParamValue(j.get<double>());
    return unexpected(std::string("a value is not a number"));
}

}  // namespace

// Needs at least one seed and at least one value per varied key, since their counts are divisors
// below and the first seed is used for the checks.
Result<Plan> make_plan(const SweepFile& sweep, std::size_t max_runs) {
    const std::string file = sweep.path.string();
    std::size_t combinations = 1;
    for (const Parameter& p : sweep.vary) {
        // Dividing the limit instead of multiplying the counts keeps the product from overflowing.
        // With a limit of 100 and lists of 20 and 6 values, 6 exceeds 100 / 20 = 5, so the count
        // becomes 101. From then on the quotient is 0 and the count stays at 101, whatever lists
        // follow.
        if (p.values.size() > max_runs / combinations) combinations = max_runs + 1;
        else combinations *= p.values.size();
    }
    // The same division for the seeds: 20 combinations with 8 seeds exceed 100 / 8 = 12, so the
    // total is 101 and the grid is refused.
    const std::size_t total = combinations > max_runs / sweep.seeds.size() ? max_runs + 1
                                                                            : combinations * sweep.seeds.size();
    if (total > max_runs) {
        return unexpected(fmt::format("{}: key vary: the grid of {} is more than {} runs: give a larger --max-runs "
                                      "to run it",
                                      file, grid_text(sweep.vary, sweep.seeds.size()), max_runs));
    }

    // `written` serves only the checks of single values. `base` is what the plan keeps and what
    // the combinations and the runs are made from.
    Result<BaseFiles> written = read_base_files_as_written(sweep);
    if (!written) return unexpected(fmt::format("{}: {}", file, written.error()));
    Result<BaseFiles> base = read_base_files(sweep);
    if (!base) return unexpected(fmt::format("{}: {}", file, base.error()));

    // Each value on its own first, so that a refusal names the one key and
    // value at fault rather than a run that holds several.
    for (const Parameter& p : sweep.vary) {
        for (const ParamValue& v : p.values) {
            // Spans of length one present this key and value as a whole sweep, so no other varied
            // key is applied.
            Result<RunFiles> files =
                make_run_files(*written, std::span(&p, 1), std::span(&v, 1), sweep.seeds.front(), sweep.ticks);
            // A failure to make the files is passed on as a failed check, so one branch reports
            // both.
            Result<void> checked = files ? check_run_files(*files) : Result<void>(unexpected(files.error()));
            if (!checked) {
                return unexpected(fmt::format("{}: key vary.{}, value {}: {}", file, quoted_key(p.key),
                                              value_text(v), checked.error()));
            }
        }
    }

    Plan plan;
    std::error_code ec;
    // Made absolute so that the plan names the same folder whatever directory a later reader
    // starts in. The normalising works on the text alone: out/../res under /data becomes
    // /data/res, without looking at links.
    plan.output = std::filesystem::absolute(sweep.output, ec).lexically_normal();
    if (ec) return unexpected(fmt::format("{}: key sweep.output: {}", file, ec.message()));
    plan.ticks = sweep.ticks;
    plan.vary = sweep.vary;
    plan.seeds = sweep.seeds;
    // `base` is moved from here, so the code below must read plan.base.
    plan.base = std::move(*base);

    std::vector<std::vector<ParamValue>> grid;
    // One position per varied key, counted like the digits of an odometer. With nothing varied
    // there is still one combination, an empty one.
    std::vector<std::size_t> at(sweep.vary.size(), 0);
    for (std::size_t c = 0; c < combinations; ++c) {
        std::vector<ParamValue> values;
        for (std::size_t i = 0; i < sweep.vary.size(); ++i) values.push_back(sweep.vary[i].values[at[i]]);
        // The seed does not change what a file holds beyond its own key, so
        // one seed checks the combination.
        Result<RunFiles> files = make_run_files(plan.base, plan.vary, values, sweep.seeds.front(), sweep.ticks);
        Result<void> checked = files ? check_run_files(*files) : Result<void>(unexpected(files.error()));
        if (!checked) {
            return unexpected(fmt::format("{}: key vary: the runs of {}: {}", file,
                                          describe_values(plan.vary, values, sweep.seeds.front()), checked.error()));
        }
        grid.push_back(std::move(values));
        // The last key turns fastest. With 2 and 3 values, after positions (0,2) the last goes to
        // 3, wraps to 0 and carries, giving (1,0). After the final combination all positions wrap
        // to 0, so it is the count `c` that ends the loop.
        for (std::size_t i = sweep.vary.size(); i-- > 0;) {
            if (++at[i] < sweep.vary[i].values.size()) break;
            at[i] = 0;
        }
    }
    // Seeds form the outer loop, so a run's index is the seed's position times the number of
    // combinations plus the combination's position: with 6 combinations, the second seed starts at
    // run 6.
    for (const std::uint64_t seed : sweep.seeds) {
        for (const std::vector<ParamValue>& values : grid) {
            PlannedRun run;
            run.index = plan.runs.size();
            run.values = values;
            run.seed = seed;
            for (std::size_t i = 0; i < plan.vary.size(); ++i) {
                run.folder += fmt::format("{}={}/", plan.vary[i].column, value_text(values[i]));
            }
            run.folder += fmt::format("seed={}", seed);
            plan.runs.push_back(std::move(run));
        }
    }
    return plan;
}

Result<Plan> plan_sweep_file(const std::filesystem::path& sweep_file, std::size_t max_runs) {
    Result<SweepFile> sweep = read_sweep_file(sweep_file, max_runs);
    if (!sweep) return unexpected(sweep.error());
    return make_plan(*sweep, max_runs);
}

// Works from the base files held in the plan, so a plan read back from JSON serves as well as a
// fresh one.
Result<RunFiles> make_run_files(const Plan& plan, const PlannedRun& run) {
    return make_run_files(plan.base, plan.vary, run.values, run.seed, plan.ticks);
}

// Adds a plain "s" for every count but 1, 0 included, so it suits only nouns with a regular
// plural.
std::string counted(std::size_t n, std::string_view noun) { return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s"); }

std::string grid_text(const std::vector<Parameter>& vary, std::size_t seeds) {
    std::string out;
    for (const Parameter& p : vary) out += fmt::format("{} of {} x ", counted(p.values.size(), "value"), p.column);
    return out + counted(seeds, "seed");
}

std::string run_label(const PlannedRun& run, const Plan& plan) {
    return describe_values(plan.vary, run.values, run.seed);
}

json plan_to_json(const Plan& plan) {
    json vary = json::array();
    for (const Parameter& p : plan.vary) {
        json values = json::array();
        for (const ParamValue& v : p.values) values.push_back(value_json(v));
        vary.push_back({{"key", p.key},
                        {"file", config_file_name(p.file)},
                        {"path", p.path},
                        {"column", p.column},
                        {"values", values}});
    }
    json runs = json::array();
    for (const PlannedRun& r : plan.runs) {
        json values = json::array();
        for (const ParamValue& v : r.values) values.push_back(value_json(v));
        // A run's values are stored without their keys; their order in `vary` is all that ties
        // them together.
        runs.push_back({{"index", r.index}, {"folder", r.folder}, {"seed", r.seed}, {"values", values}});
    }
    // The format number must match the one plan_from_json accepts, so a change of layout has to
    // touch both.
    return {{"format", 1},
            {"output", plan.output.string()},
            {"ticks", plan.ticks},
            {"seeds", plan.seeds},
            {"vary", vary},
            {"engine", plan.base.engine},
            {"trader", plan.base.trader},
            {"runs", runs}};
}

// The runs are taken as stored, not rebuilt from `vary` and `seeds`. A missing key or a wrong type
// throws inside the JSON library and is turned into an error at the end.
Result<Plan> plan_from_json(const json& j) {
    try {
        if (j.at("format").get<int>() != 1) return unexpected(std::string("a plan of another format"));
        Plan plan;
        plan.output = j.at("output").get<std::string>();
        plan.ticks = j.at("ticks").get<std::uint64_t>();
        plan.seeds = j.at("seeds").get<std::vector<std::uint64_t>>();
        for (const json& p : j.at("vary")) {
            Parameter param;
            param.key = p.at("key").get<std::string>();
            // Any name but "engine" is read as the trader file.
            param.file = p.at("file").get<std::string>() == "engine" ? ConfigFile::Engine : ConfigFile::Trader;
            param.path = p.at("path").get<std::vector<std::string>>();
            param.column = p.at("column").get<std::string>();
            for (const json& v : p.at("values")) {
                Result<ParamValue> value = value_from_json(v);
                if (!value) return unexpected(value.error());
                param.values.push_back(std::move(*value));
            }
            plan.vary.push_back(std::move(param));
        }
        plan.base.engine = j.at("engine").get<std::string>();
        plan.base.trader = j.at("trader").get<std::string>();
        for (const json& r : j.at("runs")) {
            PlannedRun run;
            run.index = r.at("index").get<std::size_t>();
            run.folder = r.at("folder").get<std::string>();
            run.seed = r.at("seed").get<std::uint64_t>();
            for (const json& v : r.at("values")) {
                Result<ParamValue> value = value_from_json(v);
                if (!value) return unexpected(value.error());
                run.values.push_back(std::move(*value));
            }
            // Each index must equal the run's position, so the third run must carry 2, and each
            // run needs one value per varied key. Code that looks up a run by index or pairs
            // values with keys rests on this.
            if (run.index != plan.runs.size() || run.values.size() != plan.vary.size()) {
                return unexpected(std::string("its runs are out of order"));
            }
            plan.runs.push_back(std::move(run));
        }
        return plan;
    } catch (const json::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

// Reports only the first difference found. The output folder, the seeds and the lists of values
// are not compared, apart from the kind of each key's first value.
Result<void> same_experiment(const Plan& earlier, const Plan& now) {
    auto keys = [](const Plan& p) {
        std::string out;
        for (const Parameter& v : p.vary) out += fmt::format("{}\"{}\"", out.empty() ? "" : ", ", v.key);
        return out.empty() ? std::string("none") : out;
    };
    if (earlier.ticks != now.ticks) {
        return unexpected(fmt::format("its runs last {} ticks, this sweep's {}", earlier.ticks, now.ticks));
    }
    bool same_keys = earlier.vary.size() == now.vary.size();
    // The order of keys counts as well, because it sets the order of the folders. Testing
    // same_keys first keeps the index in range when the sizes differ.
    for (std::size_t i = 0; same_keys && i < now.vary.size(); ++i) same_keys = earlier.vary[i].key == now.vary[i].key;
    if (!same_keys) return unexpected(fmt::format("it varies {}, this sweep {}", keys(earlier), keys(now)));
    auto kind = [](const Parameter& p) { return p.values.front().index() == 0 ? "integers" : "floats"; };
    for (std::size_t i = 0; i < now.vary.size(); ++i) {
        // The kind names the folders and types the column.
        if (earlier.vary[i].values.front().index() != now.vary[i].values.front().index()) {
            return unexpected(fmt::format("its values of \"{}\" are {}, this sweep's {}", now.vary[i].key,
                                          kind(earlier.vary[i]), kind(now.vary[i])));
        }
    }
    // The texts are compared whole; they are parsed only to name the key in the message.
    if (earlier.base.engine != now.base.engine) {
        return unexpected(fmt::format("its engine file differs from this sweep's at `{}`",
                                      differing_key(earlier.base.engine, now.base.engine)));
    }
    if (earlier.base.trader != now.base.trader) {
        return unexpected(fmt::format("its trader file differs from this sweep's at `{}`",
                                      differing_key(earlier.base.trader, now.base.trader)));
    }
    return {};
}

}  // namespace qorv::sweep
