#pragma once
// The engine's configuration as loaded from its TOML file: one record per
// section, members in the order the file's positional (array) form uses.
// Members with a default carry it as their initialiser; required members get
// a neutral value that the loader always overwrites.
//
// This header is included widely, so it stays free of the TOML library; the
// reader lives in config.cpp.
#include "common/record_shape.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::engine {

// ---- enumerations -------------------------------------------------------
// `*_text` gives the snake_case name used in the configuration file and in
// documents; `parse_*` reads exactly that name (case-sensitive) and nothing
// else.

enum class EngineMode : std::uint8_t { Tick, Schedule };
std::string_view engine_mode_text(EngineMode mode) noexcept;
std::optional<EngineMode> parse_engine_mode(std::string_view text) noexcept;
// "Tick" / "Schedule", as the start-up log shows the mode.
std::string_view engine_mode_variant_name(EngineMode mode) noexcept;

enum class PriceMode : std::uint8_t { Passive, Midpoint, Aggressive };
std::string_view price_mode_text(PriceMode mode) noexcept;
std::optional<PriceMode> parse_price_mode(std::string_view text) noexcept;
// "Passive" / "Midpoint" / "Aggressive".
std::string_view price_mode_variant_name(PriceMode mode) noexcept;

enum class LegacyFrequency : std::uint8_t {
    PerOrder,
    PerBatch,
    PerNOrders,
    PerInterval,
    OnDemand,
    PerSameTimestamp,
};
std::string_view legacy_frequency_text(LegacyFrequency frequency) noexcept;
std::optional<LegacyFrequency> parse_legacy_frequency(std::string_view text) noexcept;

enum class LegacyContentFlag : std::uint8_t { FullLob, LobDelta, Trades, BestPrices, Stats };
std::string_view legacy_content_flag_text(LegacyContentFlag flag) noexcept;
std::optional<LegacyContentFlag> parse_legacy_content_flag(std::string_view text) noexcept;

enum class OverflowPolicy : std::uint8_t { Block, Crash, Drop };
std::string_view overflow_policy_text(OverflowPolicy policy) noexcept;
std::optional<OverflowPolicy> parse_overflow_policy(std::string_view text) noexcept;

enum class AuctionKind : std::uint8_t {
    CallCollect,
    CallCollectSilent,
    CallCollectDisplay,
    CallMatch,
    QueueOnly,
    Continuous,
};
std::string_view auction_kind_text(AuctionKind kind) noexcept;
std::optional<AuctionKind> parse_auction_kind(std::string_view text) noexcept;

enum class ClosedOrderPolicy : std::uint8_t { Reject, Queue };
std::string_view closed_order_policy_text(ClosedOrderPolicy policy) noexcept;
std::optional<ClosedOrderPolicy> parse_closed_order_policy(std::string_view text) noexcept;

// ---- section records ----------------------------------------------------

struct EngineConfig {
    EngineMode mode = EngineMode::Tick;  // required
    std::vector<std::string> stocks;     // required
    bool operator==(const EngineConfig&) const = default;
};

struct MatchingConfig {
    PriceMode price_mode = PriceMode::Passive;  // required
    // Required, and never 0 once loaded. A record built in code starts at 1
    // so that it can never divide a price by zero.
    std::uint32_t price_scale = 1;
    bool operator==(const MatchingConfig&) const = default;
};

// Read and kept; nothing in the engine acts on it.
struct IntakeConfig {
    std::optional<std::string> mode;
    std::optional<std::uint64_t> timed_batch_interval_us;
    bool operator==(const IntakeConfig&) const = default;
};

struct FeedbackConfig {
    LegacyFrequency frequency = LegacyFrequency::PerOrder;  // required
    std::uint64_t n_orders = 100;
    std::uint64_t interval_ms = 50;
    // File order, repetitions kept; only membership matters to the engine.
    std::vector<LegacyContentFlag> content;  // required
    std::size_t lob_depth = 5;
    bool operator==(const FeedbackConfig&) const = default;
};

struct MonitorConfig {
    bool enabled = false;  // required; forced off by --headless and --stdio
    std::uint64_t publish_interval_ms = 100;
    std::size_t price_history_limit = 50000;
    bool operator==(const MonitorConfig&) const = default;
};

// Endpoints go to the ZeroMQ bind exactly as written (no trimming).
struct NetworkConfig {
    std::string order_endpoint;     // required
    std::string feedback_endpoint;  // optional; empty means no feedback socket
    std::string monitor_endpoint;   // required
    std::string control_endpoint;   // required
    bool operator==(const NetworkConfig&) const = default;
};

struct PersistenceStreamConfig {
    bool enabled = false;
    bool operator==(const PersistenceStreamConfig&) const = default;
};

// Every key is optional, though the section itself must be present.
// Values are taken as written; the persistence code applies its own limits.
struct PersistenceConfig {
    bool enabled = false;
    std::string data_dir = "./data";
    PersistenceStreamConfig trade_intents;
    PersistenceStreamConfig lob_snapshots;
    PersistenceStreamConfig trade_records;
    std::int32_t compression_level = 3;
    std::uint64_t row_group_target_rows = 10000;
    std::uint64_t file_rotation_rows = 500000;
    std::size_t flush_batch_threshold = 1000;
    std::uint64_t flush_interval_ms = 10;
    std::size_t channel_capacity_batches = 64;
    OverflowPolicy overflow_policy = OverflowPolicy::Block;
    std::uint8_t soft_bp_pct = 60;
    std::uint8_t hard_bp_pct = 90;
    std::uint64_t overflow_grace_seconds = 5;
    bool operator==(const PersistenceConfig&) const = default;
};

// Times stay text here ("HH:MM:SS"); the engine converts and checks them
// when it is built in schedule mode.
struct SessionConfig {
    std::string start;                              // required
    std::string end;                                // required
    AuctionKind auction = AuctionKind::CallCollect;  // required
    bool clear_on_end = false;
    bool operator==(const SessionConfig&) const = default;
};

struct ScheduleConfig {
    double speed = 0.0;
    ClosedOrderPolicy closed_order_policy = ClosedOrderPolicy::Reject;
    std::vector<SessionConfig> sessions;
    bool operator==(const ScheduleConfig&) const = default;
};

struct ConfigError;

struct Config {
    EngineConfig engine;
    MatchingConfig matching;
    IntakeConfig intake;
    FeedbackConfig feedback;
    MonitorConfig monitor;
    NetworkConfig network;
    PersistenceConfig persistence;
    ScheduleConfig schedule;
    bool operator==(const Config&) const = default;

    // Reads and checks the file at `path` (relative to the working
    // directory, used exactly as given). Logs nothing.
    static Result<Config, ConfigError> load(const std::string& path);
};

struct ConfigError {
    enum class Kind : std::uint8_t { Io, Parse };
    Kind kind = Kind::Parse;
    // Io: "<path>: <system description>"; Parse: the reader's description.
    std::string text;

    // "Config IO error: {}" or "Config parse error: {}".
    std::string display() const;
};

// The sections and keys the file reader knows, for tools that write the
// file (the reader itself skips a key it does not know).
const toml_reader::RecordShape& config_file_shape() noexcept;

// Reads a whole configuration from TOML text (what `Config::load` does once
// the file is in memory). Errors are always of kind Parse.
Result<Config, ConfigError> parse_config_text(std::string_view text);

}  // namespace qorv::engine
