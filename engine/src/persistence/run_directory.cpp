#include "persistence/run_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "parquet/file_io.hpp"

namespace qorv::engine {

namespace {

// A new reading of a clock that keeps returning one instant would never end
// the search for a free name.
constexpr int max_name_attempts = 1000;

std::string errno_text(std::string_view what, const std::filesystem::path& path, int error) {
    return fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(error), error);
}

Result<void> write_all(int fd, std::string_view text, const std::filesystem::path& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno_text("cannot write", path, errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_lock(const std::filesystem::path& path, std::uint32_t pid, const UtcClock& clock) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return unexpected(errno_text("cannot create", path, errno));
    // The time line is a clock reading of its own, taken after the pid line.
    auto result = write_all(fd, fmt::format("{}\n", pid), path);
    if (result) result = write_all(fd, format_utc_offset(clock()) + "\n", path);
    if (result && ::fsync(fd) != 0) result = unexpected(errno_text("cannot flush", path, errno));
    if (::close(fd) != 0 && result) result = unexpected(errno_text("cannot close", path, errno));
    return result;
}

// Makes a directory's new names survive a power cut.
Result<void> sync_dir(const std::filesystem::path& dir) {
    if (auto synced = parquet::sync_directory(dir); !synced) {
        return unexpected(fmt::format("cannot flush {}: {}", dir.string(), synced.error()));
    }
    return {};
}

// `dir` with every missing parent. A new directory's name lives in its
// parent, so each parent that gained one is synced.
Result<void> create_directories_synced(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (auto level = dir; !level.empty() && !std::filesystem::exists(level, ec); level = level.parent_path()) {
        missing.push_back(level);
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        if (auto synced = sync_dir(level->parent_path()); !synced) return synced;
    }
    return {};
}

// Everything inside a run directory that create_run has just made.
Result<void> fill_run(RunDirectory& run, nlohmann::json engine_config, const UtcClock& clock) {
    for (const auto* dir : {&run.trade_intents_dir, &run.lob_snapshots_dir, &run.trade_records_dir}) {
        if (::mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST) {
            return unexpected(errno_text("cannot create", *dir, errno));
        }
    }

    const auto pid = static_cast<std::uint32_t>(::getpid());
    if (auto locked = write_lock(run.lock_path, pid, clock); !locked) return locked;

    Manifest& m = run.manifest;
    m.run_id = run.run_id;
    m.status = RunStatus::Open;
    m.start_time_utc = clock();
    m.engine_pid = pid;
    m.engine_config = std::move(engine_config);
    // The manifest's rewrite syncs the run directory, and with it the names
    // of the lock and the stream directories.
    if (auto written = write_manifest(m, run.manifest_path); !written) return written;
    return sync_dir(run.run_dir.parent_path());
}

// Takes a failed start's run directory away again: without a manifest or
// with a lock that names no process, every later scan would pass it over
// for ever. The directory was made exclusively by this start, so all it
// holds is this start's; each removal is one that fails on anything else (a
// directory that is not empty stays).
void remove_unfinished_run(const RunDirectory& run) {
    std::error_code ignored;
    const std::filesystem::path tmp = manifest_temp_path(run.manifest_path);
    for (const std::filesystem::path* path : {&tmp, &run.manifest_path, &run.lock_path, &run.trade_intents_dir,
                                              &run.lob_snapshots_dir, &run.trade_records_dir, &run.run_dir}) {
        std::filesystem::remove(*path, ignored);
    }
    (void)parquet::sync_directory(run.run_dir.parent_path());
}

}  // namespace

std::string run_id_for(UtcTime t) {
    using namespace std::chrono;
    const auto second = floor<seconds>(t);
    const auto day = floor<days>(second);
    const year_month_day date(day);
    const hh_mm_ss<seconds> clock(second - day);
    const std::int64_t nanos = t.time_since_epoch().count();
    const std::uint64_t low = static_cast<std::uint64_t>(nanos) & 0xFF'FFFFu;
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}_{:06}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), low);
}

Result<RunDirectory> create_run(const std::filesystem::path& data_dir, nlohmann::json engine_config,
                                const UtcClock& clock) {
    RunDirectory run;
    const std::filesystem::path runs_dir = data_dir / "runs";
    if (auto runs_made = create_directories_synced(runs_dir); !runs_made) return unexpected(runs_made.error());

    bool made = false;
    for (int attempt = 0; attempt < max_name_attempts && !made; ++attempt) {
        run.run_id = run_id_for(clock());
        run.run_dir = runs_dir / run.run_id;
        if (::mkdir(run.run_dir.c_str(), 0755) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            return unexpected(errno_text("cannot create", run.run_dir, errno));
        }
    }
    if (!made) return unexpected(fmt::format("no free run directory name under {}", runs_dir.string()));

    run.lock_path = run.run_dir / ".lock";
    run.manifest_path = run.run_dir / "manifest.json";
    run.trade_intents_dir = run.run_dir / "trade_intents";
    run.lob_snapshots_dir = run.run_dir / "lob_snapshots";
    run.trade_records_dir = run.run_dir / "trade_records";
    if (auto filled = fill_run(run, std::move(engine_config), clock); !filled) {
        remove_unfinished_run(run);
        return unexpected(filled.error());
    }
    return run;
}

}  // namespace qorv::engine
