/*
 * Turns the TOML text of a sweep file into a checked SweepFile, or into one string that says what
 * is wrong. The text is parsed whole, then read_root works inward: the [sweep] fields, then the
 * seeds, then the varied keys with their values, and the first fault ends the reading. An inner
 * reader returns an Error that knows little of where it stands; its callers add their own keys
 * with `within` on the way out, and parse_sweep_file puts the file's path in front. Varied keys
 * are checked against the record shapes that the engine's and trader's own code supplies.
 */
#include "sweep/sweep_file.hpp"

#include "common/toml_reader.hpp"
#include "config/config.hpp"
#include "config/trader_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace qorv::sweep {

namespace {

using toml_reader::Error;
using toml_reader::Field;
using toml_reader::Read;
using toml_reader::RecordShape;

// The order matters: read_root's switch stores a field by its position here, 0 for engine up to 4
// for base_seed, and its default case takes the rest as output. A key added or moved here needs
// the same change there.
constexpr Field k_sweep_fields[] = {{"engine", true}, {"trader", true}, {"ticks", true},
                                    {"seeds", false}, {"base_seed", false}, {"output", true}};
constexpr RecordShape k_sweep_shape{"sweep", k_sweep_fields};
constexpr Field k_root_fields[] = {{"sweep", true}, {"vary", false}};
constexpr RecordShape k_root_shape{"sweep file", k_root_fields};

// A sweep file is a few lines; the cap only stops a wrong path (a device,
// a large log) from being read whole.
constexpr std::size_t k_max_sweep_bytes = 1024 * 1024;

// Holds a message and no position. `within` or read_vary's `located` add the place later, and
// `located` tells such an error by its line being 0.
Error error(std::string message) { return Error{std::move(message), {}, {}, {}}; }

// How an error's key path shows a key that holds dots itself.
std::string path_part(std::string_view key) {
    // Quotes keep one dotted key apart from a path of several keys: trader.agent_params.lambda_b
    // is shown quoted, agents is shown bare.
    return key.find('.') == std::string_view::npos ? std::string(key) : fmt::format("\"{}\"", key);
}

// Reads in the signed 64-bit range, since that is what a TOML integer holds. The lower bound of 0
// means that the cast to unsigned cannot change the value.
Read<std::uint64_t> read_count(const toml::node& value, std::string_view what) {
    Read<std::int64_t> n = toml_reader::read_integer_in(value, 0, std::numeric_limits<std::int64_t>::max(), what);
    if (!n) return unexpected(std::move(n.error()));
    return static_cast<std::uint64_t>(*n);
}

// An empty text is refused because joining it to the sweep file's folder would give that folder
// itself as the engine, trader or output path.
Read<std::string> read_path_text(const toml::node& value) {
    Read<std::string> text = toml_reader::read_string(value);
    if (text && text->empty()) return unexpected(toml_reader::invalid_value(value, "a path"));
    return text;
}

// `seeds` as a count needs `base_seed`; as a list it stands alone.
struct SeedKeys {
    // Null means that the file leaves the key out. Both pointers point into the parsed document,
    // so they may be used only while that table lives.
    const toml::node* seeds = nullptr;
    const toml::node* base_seed = nullptr;
    toml::source_position base_seed_key{};
};

// With neither key the result is the single seed 1, and base_seed alone gives just that seed. A
// count gives consecutive seeds: seeds = 3 with base_seed = 10 gives 10, 11, 12. A list is
// returned in the order written.
Result<std::vector<std::uint64_t>, Error> read_seeds(const SeedKeys& keys, std::size_t max_runs) {
    std::uint64_t base = 1;
    if (keys.base_seed != nullptr) {
        Read<std::uint64_t> b = read_count(*keys.base_seed, "a seed (a non-negative integer)");
        if (!b) return unexpected(std::move(b.error()).within("base_seed", *keys.base_seed));
        base = *b;
    }
    if (keys.seeds == nullptr) return std::vector<std::uint64_t>{base};
    const toml::node& value = *keys.seeds;
    if (value.is_integer()) {
        Read<std::uint64_t> count = read_count(value, "a count of seeds or a list of seeds");
        if (count && *count == 0) return unexpected(error("a sweep needs at least one seed").within("seeds", value));
        if (!count) return unexpected(std::move(count.error()).within("seeds", value));
        // This stands before the vector is made, so a huge count ends in a message and not in a
        // huge allocation. It weighs the seeds alone; the varied values that multiply them are not
        // read yet.
        if (*count > max_runs) {
            return unexpected(error(fmt::format("{} seeds are more than {} runs: give a larger --max-runs to run them",
                                                *count, max_runs))
                                  .within("seeds", value));
        }
        // read_count holds base to the signed maximum, so the subtraction cannot wrap below zero.
        // Past this test base + i stays in the range that read_count accepts for a seed.
        if (*count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - base) {
            return unexpected(error("base_seed + seeds passes the largest seed, 9223372036854775807")
                                  .within("seeds", value));
        }
        std::vector<std::uint64_t> seeds(*count);
        for (std::uint64_t i = 0; i < *count; ++i) seeds[i] = base + i;
        return seeds;
    }
    const toml::array* list = value.as_array();
    // Integers are dealt with above, so what is neither a count nor a list lands here, a float
    // such as 8.0 included.
    if (list == nullptr) {
        return unexpected(toml_reader::invalid_type(value, "a count of seeds or a list of seeds").within("seeds", value));
    }
    // Refused and not ignored, so that nobody believes the base shifts the listed seeds. The key's
    // own position goes along with the value, which is why SeedKeys carries it.
    if (keys.base_seed != nullptr) {
        Error e = error("base_seed counts seeds from it; with a list of seeds it has no meaning");
        return unexpected(std::move(e).within("base_seed", *keys.base_seed, keys.base_seed_key));
    }
    if (list->empty()) return unexpected(error("an empty list of seeds runs nothing").within("seeds", value));
    std::vector<std::uint64_t> seeds;
    // The set finds repeats while the vector keeps the file's order. A seed listed twice would
    // plan two runs with the same values and the same seed.
    std::set<std::uint64_t> seen;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const toml::node& element = *list->get(i);
        Read<std::uint64_t> seed = read_count(element, "a seed (a non-negative integer)");
        // The calls to `within` go from the inside out, first the element's index and then the key
        // that holds the list.
        if (!seed) return unexpected(std::move(seed.error()).within(i, element).within("seeds", value));
        if (!seen.insert(*seed).second) {
            return unexpected(error(fmt::format("seed {} is listed twice", *seed)).within(i, element).within("seeds", value));
        }
        seeds.push_back(*seed);
    }
    return seeds;
}

// The keys that the sweep itself sets in every run's files.
struct OwnedKey {
    ConfigFile file;
    std::string_view path;
    std::string_view why;
};
// A path is written as `joined` spells it, without the leading engine or trader, because read_key
// compares the two as text.
constexpr OwnedKey k_owned_keys[] = {
    {ConfigFile::Engine, "persistence.data_dir", "every run records under its own folder"},
    {ConfigFile::Engine, "monitor.enabled", "a sweep's runs are watched by nobody, and publish nothing"},
    {ConfigFile::Trader, "general.seed", "the sweep's `seeds` set it"},
    {ConfigFile::Trader, "general.ticks", "the sweep's `ticks` sets it"},
};

// Puts a dot before each part but the first: general and agents give general.agents. The test on
// `out` relies on parts that are not empty, which read_key makes sure of.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ".") + p;
    return out;
}

// Where a varied key lands: "agents", or "engine."/"trader." and a key of
// that file that its reader knows and that holds a value.
Result<Parameter, Error> read_key(std::string_view key) {
    // Fills everything but the values, which read_vary adds. A refusal from here has no position,
    // since only the key's text is at hand.
    Parameter p;
    p.key = std::string(key);
    if (key == "agents") {
        p.file = ConfigFile::Trader;
        p.path = {"general", "agents"};
    } else {
        const auto dot = key.find('.');
        // Without a dot `head` is the whole key, so a bare "engine" would pass the comparison of
        // names. The test for npos turns it away before `dot + 1` is used.
        const std::string_view head = key.substr(0, dot);
        if (dot == std::string_view::npos || (head != "engine" && head != "trader")) {
            return unexpected(error(
                "a varied key is \"agents\", or \"engine.\" or \"trader.\" followed by a key of that file"));
        }
        p.file = head == "engine" ? ConfigFile::Engine : ConfigFile::Trader;
        std::string_view rest = key.substr(dot + 1);
        // Cuts the rest at its dots: agent_params.lambda_b becomes the two parts agent_params and
        // lambda_b. The test for an empty part comes before the break, so a trailing dot, as in
        // "engine.", is refused as well as a doubled one.
        while (true) {
            const auto next = rest.find('.');
            p.path.emplace_back(rest.substr(0, next));
            if (p.path.back().empty()) return unexpected(error("a key path has no empty parts"));
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 1);
        }
    }
    const std::string inner = joined(p.path);
    const RecordShape& shape =
        p.file == ConfigFile::Engine ? engine::config_file_shape() : trader::trader_config_shape();
    // Only a key that holds a value may go on. A misspelt key and a table get separate messages,
    // as they need different corrections.
    switch (toml_reader::key_kind(shape, p.path)) {
        case toml_reader::KeyKind::Unknown:
            return unexpected(error(fmt::format("the {} file has no key `{}`: its reader would skip it",
                                                config_file_name(p.file), inner)));
        case toml_reader::KeyKind::Record:
            return unexpected(error(fmt::format("`{}` of the {} file is a table: vary one of its keys", inner,
                                                config_file_name(p.file))));
        case toml_reader::KeyKind::Value: break;
    }
    // Compares the path inside the file, so "trader.general.seed" is met here as general.seed and
    // refused with the reason from the table.
    for (const OwnedKey& owned : k_owned_keys) {
        if (owned.file == p.file && owned.path == inner) {
            return unexpected(error(fmt::format("`{}` of the {} file is not varied by hand: {}", inner,
                                                config_file_name(p.file), owned.why)));
        }
    }
    // The short form agents and the long trader.general.agents end with the same path and the same
    // column, and read_vary finds them to be one key by that path.
    p.column = p.path.back();
    return p;
}

// Keeps integers and floats apart. TOML can write inf and nan, and both are refused; a nan would
// also break the ordering that the set in read_values depends on.
Read<ParamValue> read_value(const toml::node& value) {
    if (const auto* i = value.as_integer()) return ParamValue(i->get());
    if (const auto* f = value.as_floating_point()) {
        if (!std::isfinite(f->get())) return unexpected(toml_reader::invalid_value(value, "a finite number"));
        return ParamValue(f->get());
    }
    return unexpected(toml_reader::invalid_type(value, "a number"));
}

Result<std::vector<ParamValue>, Error> read_values(const toml::node& value) {
    const toml::array* list = value.as_array();
    if (list == nullptr) return unexpected(toml_reader::invalid_type(value, "a list of the values to run"));
    if (list->empty()) return unexpected(error("an empty list of values runs nothing"));
    std::vector<ParamValue> values;
    bool any_float = false;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const toml::node& element = *list->get(i);
        Read<ParamValue> v = read_value(element);
        if (!v) return unexpected(std::move(v.error()).within(i, element));
        any_float = any_float || std::holds_alternative<double>(*v);
        values.push_back(*v);
    }
    // One float makes the whole list floats: [1, 0.5] becomes 1.0 and 0.5. This has to come before
    // the search for repeats, because a variant compares its kind first and would hold 1 and 1.0
    // to be different.
    if (any_float) {
        for (ParamValue& v : values) {
            if (const auto* i = std::get_if<std::int64_t>(&v)) v = static_cast<double>(*i);
        }
    }
    // The converted values are compared, so two large integers that round to the same double count
    // as a repeat. `values` has kept the list's order and length, so index i still finds the
    // element to point at.
    std::set<ParamValue> seen;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!seen.insert(values[i]).second) {
            return unexpected(error(fmt::format("value {} is listed twice", value_text(values[i])))
                                  .within(i, *list->get(i)));
        }
    }
    return values;
}

// Each entry's key must be quoted if it has dots. Unquoted, TOML reads it as nested tables, the
// entry's key is then just `trader`, and read_key refuses it.
Result<std::vector<Parameter>, Error> read_vary(const toml::node& value) {
    const toml::table* table = value.as_table();
    if (table == nullptr) return unexpected(toml_reader::invalid_type(value, "a table of keys and their values"));
    std::vector<Parameter> vary;
    // Going in file order means that of two clashing keys the later one is refused, and the
    // message names the earlier.
    for (const auto& entry : toml_reader::detail::entries_in_file_order(*table)) {
        // Named, not bound: the lambda below takes them.
        const toml::key* key = entry.first;
        const toml::node* node = entry.second;
        const std::string part = path_part(key->str());
        // Gives an error that has no line, such as one from read_key, the place of the varied key.
        // An error that already has a line, such as that of a single list element, keeps its
        // closer position.
        auto located = [&](Error e) {
            if (e.position.line == 0) {
                e.position = key->source().begin;
                e.end = key->source().end;
            }
            return std::move(e).within(part, *node, key->source().begin);
        };
        Result<Parameter, Error> p = read_key(key->str());
        if (!p) return unexpected(located(p.error()));
        Result<std::vector<ParamValue>, Error> values = read_values(*node);
        if (!values) return unexpected(located(values.error()));
        p->values = std::move(*values);
        for (const Parameter& other : vary) {
            // TOML itself takes agents and "trader.general.agents" for two keys. This test comes
            // before the one on columns, since such a pair shares its column too and would get the
            // less exact message.
            if (other.file == p->file && other.path == p->path) {
                return unexpected(located(error(fmt::format("the same key as \"{}\"", other.key))));
            }
            if (other.column == p->column) {
                return unexpected(located(error(fmt::format(
                    "its column `{}` is that of \"{}\" too: the summary and the folders name each key by its last part",
                    p->column, other.key))));
            }
        }
        // Catches a key of some other table whose last part is one of these names; general.seed
        // and general.ticks were refused by read_key. The names are spelled out here, so a column
        // added to the summary must be added here too.
        for (std::string_view fixed : {"seed", "ticks", "orders", "trades", "price_first", "price_last", "price_min",
                                       "price_max", "return_mean", "return_sd", "return_kurtosis", "spread_mean",
                                       "wall_seconds"}) {
            if (p->column == fixed) {
                return unexpected(located(error(fmt::format("its column `{}` is one of the summary's own", fixed))));
            }
        }
        vary.push_back(std::move(*p));
    }
    // No two columns are alike by now, so the order is settled by the names alone and a stable
    // sort is not needed.
    std::sort(vary.begin(), vary.end(), [](const Parameter& a, const Parameter& b) { return a.column < b.column; });
    return vary;
}

// Unknown keys are refused before the fields are read, so a misspelt `engine` is reported by the
// name that was written and not as a missing field.
Result<SweepFile, Error> read_root(const toml::table& root, const std::filesystem::path& path, std::size_t max_runs) {
    if (auto r = toml_reader::refuse_unknown_keys(root, k_root_shape); !r) return unexpected(r.error());
    SweepFile sweep;
    sweep.path = path;
    // Empty when the sweep file is named without a folder; relative paths then stay relative to
    // the working directory.
    const std::filesystem::path base = path.parent_path();
    SeedKeys seed_keys;
    const toml::node* sweep_node = root.get("sweep");
    if (sweep_node == nullptr) return unexpected(toml_reader::missing_field("sweep"));
    const toml::table* table = sweep_node->as_table();
    if (table == nullptr) {
        return unexpected(toml_reader::invalid_type(*sweep_node, "a table").within("sweep", *sweep_node));
    }
    if (auto r = toml_reader::refuse_unknown_keys(*table, k_sweep_shape); !r) {
        return unexpected(Error(r.error()).within("sweep", *sweep_node));
    }
    Result<void, Error> fields = toml_reader::read_record(
        *table, k_sweep_shape, [&](std::size_t i, const toml::node& v) -> Result<void, Error> {
            // An absolute path replaces `base` when joined. Normalising works on the text alone:
            // `../data/sweeps/lambda` in a file under `config` becomes `data/sweeps/lambda`.
            auto store_path = [&](std::filesystem::path& target) -> Result<void, Error> {
                Read<std::string> text = read_path_text(v);
                if (!text) return unexpected(std::move(text.error()));
                target = (base / *text).lexically_normal();
                return {};
            };
            switch (i) {
                case 0: return store_path(sweep.engine);
                case 1: return store_path(sweep.trader);
                case 2: {
                    Read<std::uint64_t> ticks = read_count(v, "a number of ticks");
                    if (ticks && *ticks == 0) return unexpected(error("a run of 0 ticks sends no order"));
                    return toml_reader::store(sweep.ticks, std::move(ticks));
                }
                // The two seed keys are only noted here, because what they mean depends on both.
                // read_seeds judges them once all fields have been seen.
                case 3: seed_keys.seeds = &v; return {};
                case 4: seed_keys.base_seed = &v; return {};
                default: return store_path(sweep.output);
            }
        });
    if (!fields) return unexpected(Error(fields.error()).within("sweep", *sweep_node));
    // The callback above is given the value and not the key, so the key's own position takes a
    // second look through the table.
    for (const auto& [key, node] : *table) {
        if (key.str() == "base_seed") seed_keys.base_seed_key = key.source().begin;
    }
    Result<std::vector<std::uint64_t>, Error> seeds = read_seeds(seed_keys, max_runs);
    if (!seeds) return unexpected(Error(seeds.error()).within("sweep", *sweep_node));
    sweep.seeds = std::move(*seeds);
    // Without [vary] the list stays empty, and the sweep is the base files run once for each seed.
    if (const toml::node* vary = root.get("vary")) {
        Result<std::vector<Parameter>, Error> params = read_vary(*vary);
        if (!params) return unexpected(Error(params.error()).within("vary", *vary));
        sweep.vary = std::move(*params);
    }
    return sweep;
}

}  // namespace

// fmt may write the double 2.0 as 2, which would look like an integer, so the point is put back. A
// text such as 1e+20 has its exponent and is left alone.
std::string value_text(const ParamValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return fmt::format("{}", *i);
    std::string text = fmt::format("{}", std::get<double>(value));
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

std::string_view config_file_name(ConfigFile file) noexcept { return file == ConfigFile::Engine ? "engine" : "trader"; }

// `path` is not opened here: it starts the messages, and its folder is what relative paths are
// resolved against. `root` must outlive read_root, which holds pointers into it; the SweepFile
// that comes back has copies.
Result<SweepFile> parse_sweep_file(std::string_view text, const std::filesystem::path& path, std::size_t max_runs) {
    auto fail = [&](const Error& e) { return unexpected(fmt::format("{}: {}", path.string(), e.describe())); };
    Read<toml::table> root = toml_reader::parse_document(text);
    if (!root) return fail(root.error());
    Result<SweepFile, Error> sweep = read_root(*root, path, max_runs);
    if (!sweep) return fail(sweep.error());
    return std::move(*sweep);
}

Result<SweepFile> read_sweep_file(const std::filesystem::path& path, std::size_t max_runs) {
    Result<std::string, std::string> text = toml_reader::read_utf8_file(path.string(), k_max_sweep_bytes);
    if (!text) return unexpected(fmt::format("{}: {}", path.string(), text.error()));
    return parse_sweep_file(*text, path, max_runs);
}

}  // namespace qorv::sweep
