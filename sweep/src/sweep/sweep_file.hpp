#pragma once
// The sweep file: which engine and trader files every run starts from, how
// long each run is, which seeds, where the results go, and the values each
// varied key takes. The grid is every combination of the values, times
// every seed.
//
//   [sweep]
//   engine = "config/recording.toml"   # relative to the sweep file
//   trader = "config/trader.toml"
//   ticks = 48000
//   seeds = 8                          # a count (base_seed, base_seed + 1, ...) or a list
//   base_seed = 1
//   output = "../data/sweeps/lambda"
//   [vary]
//   "trader.agent_params.lambda_b" = [120, 240, 480]
//   agents = [200, 1000]               # short for "trader.general.agents"
//
// Unlike the engine's and the trader's readers, which skip a key they do
// not know, this reader refuses one: a misspelt key of a sweep would
// quietly run the same market many times over. Every refusal names the
// file, the key and the reason.
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorv::sweep {

// One value a varied key takes. A list of integers stays integers; a list
// that mixes integers and floats is read as floats.
using ParamValue = std::variant<std::int64_t, double>;

// The value as the run's folder and messages write it: 240, 0.5, and a
// float always with its point or exponent (2.0), so that a folder's name
// says which kind its column holds.
std::string value_text(const ParamValue& value);

enum class ConfigFile : std::uint8_t { Engine, Trader };
std::string_view config_file_name(ConfigFile file) noexcept;  // "engine" / "trader"

struct Parameter {
    std::string key;                // as the sweep file writes it
    ConfigFile file = ConfigFile::Trader;
    std::vector<std::string> path;  // the key inside that file
    std::string column;             // the key's last part: the summary's column and the folder's name
    std::vector<ParamValue> values;  // in the file's order, no two alike
    bool operator==(const Parameter&) const = default;
};

struct SweepFile {
    std::filesystem::path path;  // as given
    std::filesystem::path engine;  // resolved against the sweep file's folder
    std::filesystem::path trader;
    std::uint64_t ticks = 0;
    std::vector<std::uint64_t> seeds;  // no two alike
    std::filesystem::path output;
    // Ordered by column, which orders the folders and the summary's
    // columns: a sweep file that lists its keys in another order names the
    // same runs alike.
    std::vector<Parameter> vary;
};

// The most runs a sweep plans unless told otherwise: past it, a grid is
// more likely a slip (a list of a thousand values where ten were meant) than
// an experiment.
inline constexpr std::size_t k_default_max_runs = 10000;

// Reads and checks the sweep file: its keys, their kinds and values, and
// whether each varied key is one the engine's or the trader's file reader
// knows. The files it names are not read here (run_files.hpp checks them).
// The error is "<file>: line L, column C, key K: reason".
// A count of seeds above `max_runs` is refused here, before a list of them
// is made.
Result<SweepFile> read_sweep_file(const std::filesystem::path& path, std::size_t max_runs = k_default_max_runs);
Result<SweepFile> parse_sweep_file(std::string_view text, const std::filesystem::path& path,
                                   std::size_t max_runs = k_default_max_runs);

}  // namespace qorv::sweep
