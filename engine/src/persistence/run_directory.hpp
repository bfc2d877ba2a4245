#pragma once
// A persistence run's place on disk: <data_dir>/runs/<run_id>/ with the
// owner's ".lock", the first "manifest.json" and one directory per stream.
//
// The run directory itself is made with an exclusive mkdir: two runs that
// would get the same run_id (same second, same low bits of the nanosecond
// count) never share a directory; the later one takes a new clock reading
// instead of truncating the earlier run's lock and manifest.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "persistence/manifest.hpp"

namespace qorv::engine {

struct RunDirectory {
    Manifest manifest;  // the first manifest, as written
    std::string run_id;
    std::filesystem::path run_dir;
    std::filesystem::path lock_path;
    std::filesystem::path manifest_path;
    std::filesystem::path trade_intents_dir;
    std::filesystem::path lob_snapshots_dir;
    std::filesystem::path trade_records_dir;
};

// "2026-12-13_16-52-34_004211": the UTC second, then the low 24 bits of the
// nanoseconds since the epoch, zero-padded to at least six digits.
std::string run_id_for(UtcTime t);

// Makes the run: missing parents of the runs directory, the run directory
// (exclusively), the three stream directories, the lock file (flushed to
// disk) and the first manifest, each new name synced to disk with its
// directory. Fails with the first step's error; a run directory it had made
// by then is taken away again with everything in it, so a failed start
// (a full disk) leaves no half-made run behind.
Result<RunDirectory> create_run(const std::filesystem::path& data_dir, nlohmann::json engine_config,
                                const UtcClock& clock = utc_now);

}  // namespace qorv::engine
