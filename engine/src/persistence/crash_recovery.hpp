#pragma once
// Finds the runs that dead engine processes left behind and repairs them.
//
// A run whose ".lock" names a process that no longer runs and whose manifest
// still says open is marked crashed (with the time of discovery) and loses
// its stale lock. In every run without a live owner (a dead owner's lock, or
// no lock at all), a Parquet file left without a finished registration is
// finished from its row-group journal (cut back to its last whole row group,
// given its footer) and registered in the manifest with the rows it holds;
// a file that never got a whole row group onto disk is removed, since no
// reader could open it and it holds no row, and a journal whose file is gone
// goes as well.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "persistence/manifest.hpp"

namespace qorv::engine {

// Whether a process with this id exists and is not a zombie. A pid of 0 or
// beyond the kernel's pid range is never passed to kill (0 and large values
// that wrap negative would address process groups) and counts as not
// running. An answer the kernel does not give clearly counts as running: a
// live run must never be marked crashed on a guess.
bool process_running(std::uint32_t pid) noexcept;

// The owner named by a lock file's text: its first line, trimmed of white
// space, as an unsigned 32-bit decimal with an optional leading '+'.
std::optional<std::uint32_t> lock_owner(std::string_view lock_text) noexcept;

using LivenessProbe = std::function<bool(std::uint32_t pid)>;

// A file that recovery finished and registered: its manifest name
// ("trade_records/trade_records_00003.parquet") and the rows it holds.
struct RecoveredFile {
    std::string run_id;
    std::string name;
    std::uint64_t rows = 0;
    bool operator==(const RecoveredFile&) const = default;
};

// A file left unfinished that could not be finished this time (the disk is
// still full, its journal is damaged); it is left as it is.
struct UnrecoveredFile {
    std::string run_id;
    std::string name;
    std::string error;
};

// A run whose manifest could not be rewritten (a read-only folder, a run of
// another user): it is left as it was found, lock and journals included.
struct UnrecoveredRun {
    std::string run_id;
    std::string error;
};

struct RecoveryReport {
    std::vector<std::string> crashed;  // run_id of every run marked crashed, in listing order
    std::vector<RecoveredFile> recovered;
    std::vector<UnrecoveredFile> unrecovered;
    std::vector<UnrecoveredRun> unrecovered_runs;
};

// Walks <data_dir>/runs once; a missing runs directory gives an empty
// report, a runs directory that cannot be listed an error. Run ids come from
// the manifests. A run whose manifest cannot be rewritten is reported and
// left with its lock and journals in place, so a later scan does the same
// work again; the scan goes on with the next run.
Result<RecoveryReport> recover_crashed_runs(const std::filesystem::path& data_dir,
                                            const LivenessProbe& running = process_running,
                                            const UtcClock& clock = utc_now);

}  // namespace qorv::engine
