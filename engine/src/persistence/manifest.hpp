#pragma once
// The run manifest: one JSON document per run directory that names the run,
// says whether it is open, closed or was left behind by a dead engine, and
// lists every finished Parquet file with its row count and size.
//
// The file is never edited in place: every change rewrites the whole text to
// "manifest.json.tmp", flushes it to stable storage and renames it over
// "manifest.json", so a reader (or a crash) only ever sees a complete
// version. While a run is open the manifest lives in memory behind one mutex
// (RunManifest), shared by the three writer threads, which register their
// finished files, and the engine thread, which closes the run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qorv::engine {

// UTC instant at nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now() noexcept;
// Where the persistence code reads the time; tests give it a fixed clock.
using UtcClock = std::function<UtcTime()>;

// "2026-12-13T16:52:34.120Z": a fraction of 3, 6 or 9 digits only as far as
// the value needs, none on a whole second.
std::string format_utc_z(UtcTime t);
// The same date and time with the offset "+00:00" instead of "Z".
std::string format_utc_offset(UtcTime t);
// An RFC 3339 date-time with any offset, converted to UTC.
Result<UtcTime> parse_rfc3339(std::string_view text);

enum class RunStatus : std::uint8_t { Open = 0, Closed = 1, Crashed = 2 };
std::string_view run_status_text(RunStatus status) noexcept;
std::optional<RunStatus> parse_run_status(std::string_view text) noexcept;

// The three recorded streams; the name is also the stream's directory, its
// file-name prefix and its key in the manifest.
enum class PersistenceStream : std::uint8_t { TradeIntents = 0, LobSnapshots = 1, TradeRecords = 2 };
std::string_view persistence_stream_name(PersistenceStream stream) noexcept;

struct StreamFile {
    std::string name;  // relative to the run directory: "trade_records/trade_records_00001.parquet"
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    bool operator==(const StreamFile&) const = default;
};

struct Totals {
    std::uint64_t trade_intents = 0;
    std::uint64_t lob_snapshots = 0;
    std::uint64_t trade_records = 0;
    std::uint64_t bytes_written_compressed = 0;
    bool operator==(const Totals&) const = default;
};

struct StreamFiles {
    std::vector<StreamFile> trade_intents;
    std::vector<StreamFile> lob_snapshots;
    std::vector<StreamFile> trade_records;
    bool operator==(const StreamFiles&) const = default;
};

// Members in the order the file lists them.
struct Manifest {
    std::string schema_version = "1.0";
    std::string run_id;
    RunStatus status = RunStatus::Open;
    UtcTime start_time_utc{};
    std::optional<UtcTime> end_time_utc;
    std::optional<double> duration_seconds;
    std::uint32_t engine_pid = 0;
    nlohmann::json engine_config;  // written with its object members sorted by key
    std::optional<nlohmann::json> trader_metadata;
    Totals totals;
    StreamFiles files;
    std::optional<UtcTime> crashed_at;
    std::optional<std::string> notes;
    bool operator==(const Manifest&) const = default;
};

// The exact text of manifest.json: two-space indentation, every optional
// member present (null when empty), no line feed after the closing brace.
std::string manifest_text(const Manifest& manifest);

// "<stem>.json.tmp" beside the manifest at `path`, where its next content is
// written before it is renamed into place.
std::filesystem::path manifest_temp_path(const std::filesystem::path& path);

// Replaces `path` whole through its temporary file: write, flush to
// stable storage, rename, sync the folder. Only then is the new content sure
// to outlive a power cut, so only then may anything that depends on it go
// (a journal, a lock). On failure before the rename `path` keeps its
// previous content.
Result<void> write_manifest(const Manifest& manifest, const std::filesystem::path& path);

// Reads a manifest text strictly: unknown members are skipped, a repeated or
// missing required member is an error, as is anything after the document.
Result<Manifest> parse_manifest(std::string_view text);

// Whether file `a` of a stream comes before file `b` in file-number order.
// The numbers are zero-padded to five digits but never cut, so of two names
// of one stream the longer holds the larger number ("x_99999.parquet" comes
// before "x_100000.parquet").
bool file_order_less(std::string_view a, std::string_view b) noexcept;

// A stream's list of files in a manifest.
std::vector<StreamFile>& files_of(Manifest& manifest, PersistenceStream stream) noexcept;

// Registers a finished file in a manifest: puts it into its stream's list in
// file-number order and adds its rows and bytes to the totals.
void add_stream_file(Manifest& manifest, PersistenceStream stream, StreamFile file);

// Shared handle on the open run's manifest. Copies share one Manifest and
// one mutex; every change rewrites the file while the mutex is held, so the
// one temporary name never has two writers.
class RunManifest {
public:
    RunManifest(Manifest manifest, std::filesystem::path path);

    // Registers a finished file and rewrites manifest.json. The registration
    // stays in memory when the rewrite fails, so the next successful rewrite
    // carries it; the failure is logged and returned.
    Result<void> add_file(PersistenceStream stream, StreamFile file) const;

    // Closes the run: status closed, end time `end`, duration in whole
    // milliseconds since the start; then rewrites the file.
    Result<void> close(UtcTime end) const;

    const std::filesystem::path& path() const noexcept { return shared_->path; }
    // A copy of the current in-memory manifest.
    Manifest snapshot() const;

private:
    struct Shared {
        std::mutex mutex;
        Manifest manifest;
        std::filesystem::path path;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace qorv::engine
