/*
 * Makes the engine and trader TOML texts of one run by parsing the base files, editing the tables
 * and writing them out again. `read_base` has each program's own parser accept its file and then
 * takes out the keys the sweep sets; `make_run_files` puts in the varied values and those keys.
 * `check_run_files` and `run_agents` read the finished texts back through the same parsers.
 * Failures come back as text that tells which file or key was at fault.
 */
#include "sweep/run_files.hpp"

#include "common/toml_reader.hpp"
#include "config/config.hpp"
#include "config/trader_config.hpp"
#include "config/validation.hpp"

#include <fmt/format.h>

#include <sstream>

namespace qorv::sweep {

namespace {

// A configuration file is a few kilobytes; the cap only stops a wrong path
// (a device, a large log) from being read whole.
constexpr std::size_t k_max_config_bytes = 16 * 1024 * 1024;

// These four keys belong to the sweep: `remove_owned` takes them out of the base files and
// `make_run_files` sets them for each run. A key added here needs both steps.
constexpr std::string_view k_engine_data_dir[] = {"persistence", "data_dir"};
constexpr std::string_view k_engine_monitor[] = {"monitor", "enabled"};
constexpr std::string_view k_trader_seed[] = {"general", "seed"};
constexpr std::string_view k_trader_ticks[] = {"general", "ticks"};

// Writes from the parsed table, so the comments and layout of the source file are not carried
// over.
std::string text_of(const toml::table& table) {
    std::ostringstream out;
    out << toml::toml_formatter(table) << '\n';
    return out.str();
}

// Gives the dotted form used in messages: "general" and "seed" become "general.seed".
std::string joined(std::span<const std::string_view> path) {
    std::string out;
    for (std::string_view p : path) out += fmt::format("{}{}", out.empty() ? "" : ".", p);
    return out;
}

// Called only for a node already known not to be a table.
std::string_view kind_of(const toml::node& node) {
    if (node.is_array()) return "a list";
    return "a value";
}

// The table that holds the last part of `path`, made where it is missing.
Result<toml::table*> holder(toml::table& root, std::span<const std::string_view> path, ConfigFile file) {
    // Stops one part short of the end, so `path` needs at least one part: for persistence.data_dir
    // it returns the `persistence` table. The pointer leads into `root` and is good only as long
    // as that table is.
    toml::table* at = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        toml::node* next = at->get(path[i]);
        if (next == nullptr) {
            at = at->insert(path[i], toml::table{}).first->second.as_table();
            continue;
        }
        // A plain value or a list in the way is an error and is not replaced, because that would
        // silently drop what the file says. With `persistence = 3`, varying persistence.data_dir
        // is refused here.
        if (!next->is_table()) {
            return unexpected(fmt::format("the {} file writes `{}` as {}, not as a table of keys: write it as a "
                                          "table to vary `{}`",
                                          config_file_name(file), joined(path.first(i + 1)), kind_of(*next),
                                          joined(path)));
        }
        at = next->as_table();
    }
    return at;
}

// Replaces a value already at `path`, whatever its type, and makes the tables on the way to it.
// Fails only through `holder`.
template <class Value>
Result<void> put(toml::table& root, std::span<const std::string_view> path, ConfigFile file, const Value& value) {
    Result<toml::table*> table = holder(root, path, file);
    if (!table) return unexpected(table.error());
    (*table)->insert_or_assign(path.back(), value);
    return {};
}

// Unlike `holder`, takes a missing or non-table step to mean that there is nothing to remove. A
// table emptied by the removal stays in the file.
void remove(toml::table& root, std::span<const std::string_view> path) {
    toml::table* at = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        toml::node* next = at->get(path[i]);
        if (next == nullptr || !next->is_table()) return;
        at = next->as_table();
    }
    at->erase(path.back());
}

// The views borrow the strings of `path`, which must outlive them.
std::vector<std::string_view> views(const std::vector<std::string>& path) { return {path.begin(), path.end()}; }

toml::table* file_table(ConfigFile file, toml::table& engine, toml::table& trader) {
    return file == ConfigFile::Engine ? &engine : &trader;
}

// `what` opens the error text, so that a caller with two files can tell which one did not parse.
Result<toml::table> parse(const std::string& text, std::string_view what) {
    toml_reader::Read<toml::table> table = toml_reader::parse_document(text);
    if (!table) return unexpected(fmt::format("{}: {}", what, table.error().describe()));
    return std::move(*table);
}

void remove_owned(toml::table& engine, toml::table& trader) {
    remove(engine, k_engine_data_dir);
    remove(engine, k_engine_monitor);
    remove(trader, k_trader_seed);
    remove(trader, k_trader_ticks);
}

}  // namespace

namespace {

// Both parsers judge the files as their author wrote them, before any key is taken out, so a
// mistake is reported against the original text. The parsed configurations are then dropped: the
// edits work on plain TOML tables.
Result<BaseFiles> read_base(const SweepFile& sweep, bool leave_varied_keys) {
    auto read = [](const std::filesystem::path& path) -> Result<std::string> {
        Result<std::string, std::string> text = toml_reader::read_utf8_file(path.string(), k_max_config_bytes);
        if (!text) return unexpected(fmt::format("{}: {}", path.string(), text.error()));
        return std::move(*text);
    };
    Result<std::string> engine_text = read(sweep.engine);
    if (!engine_text) return unexpected(engine_text.error());
    if (auto config = engine::parse_config_text(*engine_text); !config) {
        return unexpected(fmt::format("{}: the engine refuses it: {}", sweep.engine.string(), config.error().display()));
    }
    Result<std::string> trader_text = read(sweep.trader);
    if (!trader_text) return unexpected(trader_text.error());
    if (auto config = trader::parse_trader_config(*trader_text); !config) {
        return unexpected(fmt::format("{}: the trader refuses it: {}", sweep.trader.string(), config.error()));
    }
    Result<toml::table> engine = parse(*engine_text, sweep.engine.string());
    if (!engine) return unexpected(engine.error());
    Result<toml::table> trader = parse(*trader_text, sweep.trader.string());
    if (!trader) return unexpected(trader.error());
    // Done whether or not the varied keys stay, so even the "as written" form lacks the sweep's
    // own four keys.
    remove_owned(*engine, *trader);
    for (const Parameter& p : sweep.vary) {
        // The flag does not change in the loop: when set, it leaves before the first removal.
        if (leave_varied_keys) break;
        const std::vector<std::string_view> path = views(p.path);
        remove(*file_table(p.file, *engine, *trader), path);
    }
    return BaseFiles{text_of(*engine), text_of(*trader)};
}

}  // namespace

Result<BaseFiles> read_base_files(const SweepFile& sweep) { return read_base(sweep, false); }

Result<BaseFiles> read_base_files_as_written(const SweepFile& sweep) { return read_base(sweep, true); }

// `values[i]` belongs to `vary[i]`, so `values` must be at least as long as `vary`. The base texts
// are parsed anew on each call, so one run's edits cannot reach the next.
Result<RunFiles> make_run_files(const BaseFiles& base, std::span<const Parameter> vary, RunValues values,
                                std::uint64_t seed, std::uint64_t ticks) {
    Result<toml::table> engine = parse(base.engine, "the base engine file");
    if (!engine) return unexpected(engine.error());
    Result<toml::table> trader = parse(base.trader, "the base trader file");
    if (!trader) return unexpected(trader.error());
    // The varied values go in before the sweep's own keys, so if a parameter names one of those,
    // the sweep's value is the one that stays.
    for (std::size_t i = 0; i < vary.size(); ++i) {
        const std::vector<std::string_view> path = views(vary[i].path);
        toml::table& table = *file_table(vary[i].file, *engine, *trader);
        // Calls `put` with the type the value holds, so that type decides how it is written in
        // TOML.
        Result<void> r = std::visit([&](const auto& v) { return put(table, path, vary[i].file, v); }, values[i]);
        // Names the parameter by its key, since the inner message speaks of the file's tables.
        if (!r) return unexpected(fmt::format("\"{}\": {}", vary[i].key, r.error()));
    }
    // Relative, so that the file holds nothing of where the run happened to
    // work: the run's process works in its folder.
    if (auto r = put(*engine, k_engine_data_dir, ConfigFile::Engine, std::string(".")); !r) {
        return unexpected(r.error());
    }
    // Runs side by side would all bind the file's monitoring endpoint, and
    // nobody watches a sweep's run: it publishes nothing.
    if (auto r = put(*engine, k_engine_monitor, ConfigFile::Engine, false); !r) return unexpected(r.error());
    // TOML integers are signed; the seeds are read from one, so they fit.
    for (auto [path, v] : {std::pair{std::span<const std::string_view>(k_trader_seed), seed},
                           std::pair{std::span<const std::string_view>(k_trader_ticks), ticks}}) {
        if (auto r = put(*trader, path, ConfigFile::Trader, static_cast<std::int64_t>(v)); !r) {
            return unexpected(r.error());
        }
    }
    return RunFiles{text_of(*engine), text_of(*trader)};
}

// Tests the finished texts, so it also catches a varied value that the base file's own check could
// not have seen.
Result<void> check_run_files(const RunFiles& files) {
    auto engine_config = engine::parse_config_text(files.engine);
    if (!engine_config) {
        return unexpected(fmt::format("the engine refuses its file: {}", engine_config.error().display()));
    }
    // qorv-sim refuses it too, at the start of every run: a schedule's
    // trading day follows the wall clock.
    if (engine_config->engine.mode == engine::EngineMode::Schedule) {
        return unexpected(std::string("qorv-sim runs tick-mode engine files only, not [engine] mode = \"schedule\""));
    }
    auto config = trader::parse_trader_config(files.trader);
    if (!config) return unexpected(fmt::format("the trader refuses its file: {}", config.error()));
    // A second test after parsing: a trader file can parse and still be refused here.
    if (auto runnable = trader::check_runnable(*config); !runnable) {
        return unexpected(fmt::format("the trader refuses its file: {}", runnable.error()));
    }
    return {};
}

// Reads the count from the run's own file, so a sweep that varies it gets the number for this run.
// It only parses; `check_runnable` is not asked.
Result<std::uint64_t> run_agents(const RunFiles& files) {
    auto config = trader::parse_trader_config(files.trader);
    if (!config) return unexpected(fmt::format("the trader refuses its file: {}", config.error()));
    return config->general.agents;
}

}  // namespace qorv::sweep
