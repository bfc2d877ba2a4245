#pragma once
// The desktop shell's configuration file, qorv-config.toml, as a record.
//
// Optional keys carry no default inside the record: an absent key stays
// absent and the code that uses the value applies its default, so the record
// always says what the file said.
#include "common/result.hpp"

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorv::desktop {

struct Paths {
    std::string engine_binary;
    std::string monitor_binary;
    std::string engine_config;
    std::string trader_script;
    std::optional<std::string> engine_cwd;
    std::optional<std::string> monitor_cwd;
    std::optional<std::string> trader_cwd;
    std::optional<std::string> python_binary;
    std::optional<std::string> python_sdk_path;
    std::optional<std::string> native_trader_binary;
    std::optional<std::string> native_trader_cwd;
    std::optional<std::string> trader_monitor_binary;
    std::optional<std::string> trader_monitor_cwd;
};

struct Trader {
    std::uint32_t agents = 0;
    std::uint32_t seconds = 0;
    std::optional<bool> no_engine;
    std::optional<bool> no_stop_engine;
    std::optional<bool> no_init;
    // Read by key only: the positional form keeps its five elements. Passed
    // to qorv-trader as --seed and --ticks when present.
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> ticks;
};

struct Network {
    std::uint16_t order_port = 0;
    std::uint16_t feedback_port = 0;
    std::uint16_t monitor_port = 0;
    std::uint16_t control_port = 0;
    std::uint16_t http_port = 0;
    std::optional<std::uint16_t> trader_pub_port;
    std::optional<std::uint16_t> trader_control_port;
    std::optional<std::uint16_t> trader_http_port;
};

struct Monitor {
    std::optional<std::string> static_dir;
};

// Any TOML value, kept with its kind; copies are deep so every thread can
// own its copy of the configuration.
class TomlValue {
public:
    TomlValue() = default;
    explicit TomlValue(const toml::node& value);
    const toml::node& get() const { return *holder_.get(0); }

private:
    toml::array holder_;
};

struct InitCommand {
    TomlValue command;
    std::optional<std::string> channel;
    std::optional<std::uint64_t> delay_ms;
};

struct Initialization {
    std::vector<InitCommand> commands;
};

struct HealthCheck {
    std::optional<std::uint64_t> engine_ready_timeout;
    std::optional<std::uint64_t> monitor_ready_timeout;
    std::optional<std::uint64_t> trader_ready_timeout;
    std::optional<std::uint64_t> trader_monitor_ready_timeout;
    std::optional<std::uint64_t> poll_interval_ms;
};

struct Shutdown {
    std::optional<std::uint64_t> trader_stop_timeout;
    std::optional<std::uint64_t> process_kill_timeout;
};

struct Config {
    Paths paths;
    Trader trader;
    Network network;
    std::optional<Monitor> monitor;
    std::optional<Initialization> initialization;
    std::optional<HealthCheck> health_check;
    std::optional<Shutdown> shutdown;
};

// The whole file's text as a Config, or the reader's complete message
// (position, key path and reason).
Result<Config> toml_from_str_config(std::string_view text);

// Reads and parses the file at `path`: "Config file not found: {}",
// "Failed to read config: {}" or "Failed to parse config: {}" on failure.
Result<Config> load_config(const std::string& path);

inline constexpr const char* config_file_name = "qorv-config.toml";

// Where the configuration is looked for: "qorv-config.toml" when an entry of
// that name exists in the current directory, else the first of the program's
// directory and up to five above it that holds one, else the bare name.
// `program_path` is empty when the platform could not tell it.
std::string find_config_path(const std::string& program_path);

// `value` when it is absolute, else `base` joined with it.
std::string resolve_path(const std::string& base, const std::string& value);

// The directory that relative paths of the file at `config_path` are
// resolved against.
std::string config_directory(const std::string& config_path);

// Replaces the nine resolved path values of `config.paths`.
void resolve_config_paths(Config& config, const std::string& base);

}  // namespace qorv::desktop
