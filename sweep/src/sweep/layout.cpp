/*
 * Keeps the state of a sweep in its output folder, with no other record. A run counts as done when
 * its folder stands in its final place, and as under way while a process holds the lock in its
 * work folder. Each try writes under .sweep/work and is then renamed into place, renamed to
 * .sweep/failed, or deleted. The kernel drops a lock when its holder dies, which is how leftovers
 * of a killed process are told from live work. prepare_output guards the whole folder with a
 * second lock and writes the plan there.
 */
#include "sweep/layout.hpp"

#include "parquet/file_metadata.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace qorv::sweep {

namespace {

constexpr const char* k_meta = ".sweep";

std::string system_error(int error) { return std::strerror(error); }

std::string host_name() {
    // The array starts as zeros and the last byte is never offered to gethostname, so the name
    // stays terminated even if it is cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "host";
    return name;
}

Result<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return unexpected(fmt::format("{}: {}", path.string(), system_error(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether a work folder's name is one of `index`'s tries.
bool is_try_of(const fs::path& folder, std::size_t index) {
    const std::string name = folder.filename().string();
    // The dot closes the number: "1." takes the folder 1.node.77 but not 12.node.77.
    const std::string prefix = fmt::format("{}.", index);
    return name.starts_with(prefix);
}

// Every regular file under `folder`, as far as it can be read.
std::vector<fs::path> files_under(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // Uses increment with an error code because ++ would throw. A failure ends the walk quietly,
    // so a folder that cannot be read looks like an empty one to the callers.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    return files;
}

// Opens at the end to learn the size, then compares the first and last four bytes with the magic.
// A file cut short lacks the closing magic; damage between the two ends is not noticed.
bool parquet_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    // The magic, a footer length and the magic again at the least.
    if (size < 12) return false;
    std::array<std::uint8_t, 4> head{}, tail{};
    in.seekg(0);
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    in.seekg(size - 4);
    in.read(reinterpret_cast<char*>(tail.data()), tail.size());
    return in && head == parquet::kParquetMagic && tail == parquet::kParquetMagic;
}

bool json_whole(const fs::path& file) {
    // accept checks the syntax without throwing or keeping the values. An empty or truncated file
    // does not pass.
    std::ifstream in(file, std::ios::binary);
    return in && nlohmann::json::accept(in);
}

// The first file of a done run's folder that is cut short; none when all
// are whole.
std::optional<fs::path> first_cut_file(const fs::path& folder) {
    for (const fs::path& file : files_under(folder)) {
        const std::string name = file.filename().string();
        // Parquet files are judged by their magic, run.json and manifest.json by parsing. Files
        // with other names, such as run.log, are passed over.
        if (file.extension() == ".parquet" ? !parquet_whole(file)
                                           : (name == "run.json" || name == "manifest.json") && !json_whole(file)) {
            return file;
        }
    }
    return std::nullopt;
}

// Finds out by trying to take the lock without waiting. If that works nobody held it, and closing
// the descriptor gives it back at once. A folder without a .lock file counts as not held.
bool lock_held(const fs::path& folder) {
    const int fd = ::open((folder / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace

fs::path plan_path(const fs::path& output) { return output / "sweep.json"; }
fs::path run_path(const Plan& plan, const PlannedRun& run) { return plan.output / run.folder; }
fs::path failed_path(const fs::path& output, std::size_t index) {
    return output / k_meta / "failed" / std::to_string(index);
}

// The folder's presence is enough because a run arrives there by a single rename, already written.
// remove_damaged_runs looks at the contents.
bool run_done(const Plan& plan, const PlannedRun& run) {
    std::error_code ec;
    return fs::is_directory(run_path(plan, run), ec);
}

Result<void> write_file_atomically(const fs::path& path, std::string_view text) {
    // The temporary file lies beside its target, as a rename is atomic only within one file
    // system. Readers see the old text or the new, never a part. The process number keeps two
    // writers on one machine apart.
    const fs::path temporary = path.string() + fmt::format(".tmp.{}", ::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Flushing here brings out write errors such as a full disk before the rename could put a
        // short file in place.
        out.flush();
        if (!out) return unexpected(fmt::format("{}: {}", temporary.string(), system_error(errno)));
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return unexpected(fmt::format("{}: {}", path.string(), ec.message()));
    }
    return {};
}

Result<Plan> read_plan(const fs::path& plan_file) {
    Result<std::string> text = read_text(plan_file);
    if (!text) return unexpected(text.error());
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into an error naming the file.
    const nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded()) return unexpected(fmt::format("{}: not a plan (no JSON)", plan_file.string()));
    Result<Plan> plan = plan_from_json(json);
    if (!plan) return unexpected(fmt::format("{}: not a plan of this program: {}", plan_file.string(), plan.error()));
    return plan;
}

Result<FileLock> prepare_output(const Plan& plan) {
    const fs::path& out = plan.output;
    std::error_code ec;
    // Accepts three kinds of output folder: one with the plan of the same experiment, an empty
    // one, or none yet. Anything else is refused before a file is written, so two sweeps don't mix
    // and foreign files are left alone.
    if (fs::exists(plan_path(out), ec)) {
        Result<Plan> earlier = read_plan(plan_path(out));
        if (!earlier) return unexpected(earlier.error());
        if (Result<void> same = same_experiment(*earlier, plan); !same) {
            return unexpected(fmt::format(
                "{} holds the results of another sweep ({}): the two would mix in one dataset; give this sweep "
                "another output folder",
                out.string(), same.error()));
        }
    } else if (fs::exists(out, ec)) {
        if (!fs::is_directory(out, ec)) return unexpected(fmt::format("{}: not a folder", out.string()));
        if (!fs::is_empty(out, ec)) {
            return unexpected(fmt::format("{} holds files but no sweep: give the sweep an empty or new output folder",
                                          out.string()));
        }
    }
    // These have to exist before the lock is tried, because its file lies in the same .sweep
    // folder.
    for (const fs::path& folder : {out / k_meta / "work", out / k_meta / "failed"}) {
        fs::create_directories(folder, ec);
        if (ec) return unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
    }
    Result<std::optional<FileLock>> lock = FileLock::try_lock(out / k_meta / "lock");
    if (!lock) return unexpected(lock.error());
    // An empty optional means that another process has the lock, as opposed to an error in taking
    // it.
    if (!*lock) return unexpected(fmt::format("another qorv-sweep works on the sweep in {} now", out.string()));
    // Written only with the lock in hand, so two invocations never write the plan at once. If it
    // fails, the lock is released as the function returns.
    if (auto written = write_file_atomically(plan_path(out), plan_to_json(plan).dump(1) + "\n"); !written) {
        return unexpected(written.error());
    }
    // The lock passes to the caller, who has to keep it for as long as the sweep is being worked
    // on.
    return std::move(**lock);
}

Result<std::optional<FileLock>> FileLock::try_lock(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return unexpected(fmt::format("{}: {}", path.string(), system_error(errno)));
    // LOCK_NB returns at once instead of waiting. The outcome is an error, an empty optional when
    // the lock is taken, or the lock itself.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::optional<FileLock>();
        return unexpected(fmt::format("{}: {}", path.string(), system_error(error)));
    }
    return std::optional<FileLock>(FileLock(fd));
}

// The source is left with -1, so its destructor does not close the descriptor and release the lock
// that has just moved.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing releases the lock unless a forked child still shares the descriptor, as flock belongs to
// the open file and lasts until its last copy is closed.
FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<WorkFolder> WorkFolder::create(const fs::path& output, std::size_t index) {
    // A name such as 12.node3.4321 keeps apart tries of one run on several machines. Process
    // numbers come round again, so a leftover of the same name is removed first.
    const fs::path path = output / k_meta / "work" / fmt::format("{}.{}.{}", index, host_name(), ::getpid());
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path, ec);
    if (ec) return unexpected(fmt::format("{}: {}", path.string(), ec.message()));
    Result<std::optional<FileLock>> lock = FileLock::try_lock(path / ".lock");
    if (!lock) return unexpected(lock.error());
    if (!*lock) return unexpected(fmt::format("{}: locked by another process", path.string()));
    return WorkFolder(path, std::move(**lock));
}

// Deletes the try unless move_into_place or keep_as_failure has set moved_. An early return or an
// error on the way therefore leaves no half-written folder behind.
WorkFolder::~WorkFolder() {
    if (moved_ || path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Result<bool> WorkFolder::move_into_place(const fs::path& run_folder) {
    std::error_code ec;
    // Taken out first so that the finished run's folder does not carry a lock file.
    fs::remove(path_ / ".lock", ec);
    fs::create_directories(run_folder.parent_path(), ec);
    if (ec) return unexpected(fmt::format("{}: {}", run_folder.parent_path().string(), ec.message()));
    // rename replaces an empty folder but refuses one with contents. In that case the answer is
    // false, moved_ stays false, and the destructor deletes this try.
    if (::rename(path_.c_str(), run_folder.c_str()) != 0) {
        const int error = errno;
        // A directory that is there already and holds anything is never
        // replaced: it is another try's complete run.
        if (error == ENOTEMPTY || error == EEXIST) return false;
        return unexpected(fmt::format("{}: {}", run_folder.string(), system_error(error)));
    }
    moved_ = true;
    return true;
}

Result<void> WorkFolder::keep_as_failure(const fs::path& output, std::size_t index, const std::string& reason) {
    const fs::path target = failed_path(output, index);
    std::error_code ec;
    // An earlier failure of the same run has to go, since the rename below cannot replace a folder
    // that holds files.
    fs::remove_all(target, ec);
    fs::remove(path_ / ".lock", ec);
    // Written before the move, so the failed folder appears with its reason already inside.
    if (auto written = write_file_atomically(path_ / "failure.txt", reason + "\n"); !written) return written;
    fs::create_directories(target.parent_path(), ec);
    fs::rename(path_, target, ec);
    if (ec) return unexpected(fmt::format("{}: {}", target.string(), ec.message()));
    moved_ = true;
    // Drops the recorded data but keeps failure.txt and the other files for finding the cause. The
    // list is complete before the first removal, so deleting does not disturb the walk.
    for (const fs::path& file : files_under(target)) {
        if (file.extension() == ".parquet") fs::remove(file, ec);
    }
    return {};
}

std::vector<std::string> remove_damaged_runs(const Plan& plan) {
    std::vector<std::string> removed;
    for (const PlannedRun& run : plan.runs) {
        if (!run_done(plan, run)) continue;
        // Once the folder is gone, run_done says no and the run is counted as missing again. This
        // must therefore come before the caller gathers the missing runs.
        const std::optional<fs::path> cut = first_cut_file(run_path(plan, run));
        if (!cut) continue;
        std::error_code ec;
        fs::remove_all(run_path(plan, run), ec);
        const std::string what = fmt::format("run {} ({}): {} is cut short", run.index, run_label(run, plan),
                                             cut->string());
        removed.push_back(ec ? fmt::format("{}, and the run's folder could not be removed: {}", what, ec.message())
                             : what + "; the run goes again");
    }
    return removed;
}

std::size_t remove_stale_work(const fs::path& output) {
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(output / k_meta / "work", ec)) {
        // A held lock marks a try that is still under way, perhaps on behalf of another process,
        // so its folder stays.
        if (!entry.is_directory(ec) || lock_held(entry.path())) continue;
        fs::remove_all(entry.path(), ec);
        ++removed;
    }
    return removed;
}

namespace {

// Whether a work folder that `of` takes has its lock held.
template <class Of>
bool under_way(const fs::path& output, Of&& of) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(output / k_meta / "work", ec)) {
        // The name is tested first, so only the folders asked about have their locks opened.
        if (of(entry.path()) && lock_held(entry.path())) return true;
    }
    return false;
}

}  // namespace

bool run_under_way(const fs::path& output, std::size_t index) {
    return under_way(output, [&](const fs::path& folder) { return is_try_of(folder, index); });
}

bool any_run_under_way(const fs::path& output) {
    return under_way(output, [](const fs::path&) { return true; });
}

std::vector<Failure> recorded_failures(const Plan& plan) {
    std::vector<Failure> failures;
    for (const PlannedRun& run : plan.runs) {
        const fs::path folder = failed_path(plan.output, run.index);
        std::error_code ec;
        // A run that has since succeeded is skipped, even if the record of an earlier failed try
        // is still there.
        if (run_done(plan, run) || !fs::exists(folder / "failure.txt", ec)) continue;
        Result<std::string> reason = read_text(folder / "failure.txt");
        // When the reason cannot be read, the reading error takes its place, so the failure is
        // still listed. The newline that keep_as_failure adds is stripped next.
        std::string text = reason ? *reason : reason.error();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        failures.push_back({run.index, text, folder / "run.log"});
    }
    return failures;
}

void forget_failure(const fs::path& output, std::size_t index) {
    std::error_code ec;
    // Errors are ignored, and having no record to remove is not one.
    fs::remove_all(failed_path(output, index), ec);
}

}  // namespace qorv::sweep
