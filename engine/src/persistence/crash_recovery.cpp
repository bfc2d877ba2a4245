#include "persistence/crash_recovery.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "parquet/file_io.hpp"
#include "parquet/journal.hpp"

namespace qorv::engine {

namespace {

// The kernel's largest possible pid_max, used when the live value cannot be read.
constexpr std::uint32_t pid_limit_fallback = 4'194'304;

std::uint32_t pid_max() noexcept {
    std::ifstream in("/proc/sys/kernel/pid_max");
    std::uint64_t value = 0;
    if (in >> value && value > 0 && value <= pid_limit_fallback) return static_cast<std::uint32_t>(value);
    return pid_limit_fallback;
}

// A zombie has exited and only waits for its parent to reap it: it owns no
// run any more. Unreadable status: not known to be a zombie.
bool is_zombie(std::uint32_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    if (!in) return false;
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) S ...": the command name may itself hold parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

// Decodes one UTF-8 sequence at `at`; nothing for an invalid one.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (at + length > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(at + k) & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    at += length;
    return code;
}

bool valid_utf8(std::string_view s) {
    std::size_t at = 0;
    while (at < s.size()) {
        if (!decode_utf8(s, at)) return false;
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        const auto c = decode_utf8(s, next);
        if (!c || !is_white_space(*c)) break;
        begin = next;
    }
    std::size_t end = begin;
    std::size_t content_end = begin;
    while (end < s.size()) {
        const auto c = decode_utf8(s, end);
        if (!c) break;
        if (!is_white_space(*c)) content_end = end;
    }
    return s.substr(begin, content_end - begin);
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

std::string error_text(const std::filesystem::path& path, const std::error_code& ec) {
    return fmt::format("cannot list {}: {}", path.string(), ec.message());
}

constexpr PersistenceStream all_streams[] = {PersistenceStream::TradeIntents, PersistenceStream::LobSnapshots,
                                             PersistenceStream::TradeRecords};
constexpr std::string_view parquet_suffix = ".parquet";
constexpr std::string_view journal_suffix = ".parquet.journal";
constexpr std::size_t journal_extension_size = journal_suffix.size() - parquet_suffix.size();
// A Parquet file this short holds at most its opening magic: no row.
constexpr std::uintmax_t empty_parquet_size = 4;

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The Parquet files of one stream directory that may need recovery: those
// with a journal beside them, and those too short to hold a row.
struct StreamLeftovers {
    PersistenceStream stream;
    std::vector<std::string> journaled;  // Parquet file names
    std::vector<std::string> empty;
};

void sort_file_names(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(), file_order_less);
}

std::vector<StreamLeftovers> find_unfinished_files(const std::filesystem::path& run_dir) {
    std::vector<StreamLeftovers> found;
    for (const PersistenceStream stream : all_streams) {
        StreamLeftovers leftovers{stream, {}, {}};
        std::error_code ec;
        std::filesystem::directory_iterator it(run_dir / persistence_stream_name(stream), ec);
        for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code size_ec;
            if (ends_with(name, journal_suffix)) {
                leftovers.journaled.push_back(name.substr(0, name.size() - journal_extension_size));
            } else if (ends_with(name, parquet_suffix) && it->is_regular_file(size_ec) &&
                       it->file_size(size_ec) <= empty_parquet_size && !size_ec) {
                leftovers.empty.push_back(name);
            }
        }
        if (leftovers.journaled.empty() && leftovers.empty.empty()) continue;
        sort_file_names(leftovers.journaled);
        sort_file_names(leftovers.empty);
        found.push_back(std::move(leftovers));
    }
    return found;
}

struct RunRepair {
    std::vector<StreamFile> recovered;  // name and rows, as registered
    std::vector<std::pair<std::string, std::string>> unrecovered;  // name, error
    // What goes once the manifest is written: first the files that hold no
    // row, then the journals. A kill between the two leaves journals whose
    // files are gone, which the next scan clears as finished business; the
    // other order could leave a file that no journal explains.
    std::vector<std::filesystem::path> row_less;
    std::vector<std::filesystem::path> journals;
};

bool is_gone(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

// Finishes and registers (in `manifest`) every journaled file the manifest
// does not list yet. A listed file was closed and registered before its
// journal could go, and a file that is gone was removed by an earlier
// recovery that died before its journal: only the journal is removed.
RunRepair repair_files(const std::filesystem::path& run_dir, Manifest& manifest,
                       const std::vector<StreamLeftovers>& unfinished) {
    RunRepair repair;
    for (const StreamLeftovers& leftovers : unfinished) {
        const std::string stream_name(persistence_stream_name(leftovers.stream));
        const std::filesystem::path dir = run_dir / stream_name;
        auto listed = [&](const std::string& file) {
            const std::string name = stream_name + "/" + file;
            const auto& files = files_of(manifest, leftovers.stream);
            return std::any_of(files.begin(), files.end(), [&](const StreamFile& f) { return f.name == name; });
        };
        for (const std::string& file : leftovers.journaled) {
            const std::filesystem::path path = dir / file;
            if (listed(file) || is_gone(path)) {
                repair.journals.push_back(parquet::journal_path(path));
                continue;
            }
            auto finished = parquet::finish_from_journal(path);
            std::error_code ec;
            if (!finished && !(std::filesystem::file_size(path, ec) <= empty_parquet_size && !ec)) {
                repair.unrecovered.emplace_back(stream_name + "/" + file, finished.error());
                continue;
            }
            if (!finished || finished->rows == 0) {
                repair.row_less.push_back(path);
            } else {
                StreamFile registered{stream_name + "/" + file, finished->rows, finished->bytes};
                add_stream_file(manifest, leftovers.stream, registered);
                repair.recovered.push_back(std::move(registered));
            }
            repair.journals.push_back(parquet::journal_path(path));
        }
        for (const std::string& file : leftovers.empty) {
            const bool journaled =
                std::find(leftovers.journaled.begin(), leftovers.journaled.end(), file) != leftovers.journaled.end();
            if (!journaled && !listed(file)) repair.row_less.push_back(dir / file);
        }
    }
    return repair;
}

// Removes what a repair left over, in its order. A journal whose row-less
// file went in a folder that cannot be synced stays for the next scan: a
// power cut could otherwise keep the file and lose its journal.
void remove_leftovers(const RunRepair& repair) {
    std::error_code ignored;
    std::set<std::filesystem::path> dirs;
    for (const auto& file : repair.row_less) {
        std::filesystem::remove(file, ignored);
        dirs.insert(file.parent_path());
    }
    std::set<std::filesystem::path> unsynced;
    for (const auto& dir : dirs) {
        if (!parquet::sync_directory(dir)) unsynced.insert(dir);
    }
    for (const auto& journal : repair.journals) {
        if (!unsynced.contains(journal.parent_path())) std::filesystem::remove(journal, ignored);
    }
}

}  // namespace

bool process_running(std::uint32_t pid) noexcept {
    if (pid == 0 || pid > pid_max()) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
        try {
            return !is_zombie(pid);
        } catch (...) {
            return true;
        }
    }
    return errno != ESRCH;
}

std::optional<std::uint32_t> lock_owner(std::string_view text) noexcept {
    if (text.empty() || !valid_utf8(text)) return std::nullopt;
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    if (line.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : line) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFF'FFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

Result<RecoveryReport> recover_crashed_runs(const std::filesystem::path& data_dir, const LivenessProbe& running,
                                            const UtcClock& clock) {
    RecoveryReport report;
    const std::filesystem::path runs_dir = data_dir / "runs";
    std::error_code ec;
    if (!std::filesystem::is_directory(runs_dir, ec)) return report;

    std::filesystem::directory_iterator it(runs_dir, ec);
    if (ec) return unexpected(error_text(runs_dir, ec));
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return unexpected(error_text(runs_dir, ec));
        const std::filesystem::path run_dir = it->path();
        std::error_code probe_ec;
        if (!std::filesystem::is_directory(run_dir, probe_ec)) continue;
        const std::filesystem::path lock_path = run_dir / ".lock";
        const bool locked = std::filesystem::is_regular_file(lock_path, probe_ec);
        if (locked) {
            const auto lock = read_whole(lock_path);
            if (!lock) continue;
            const auto owner = lock_owner(*lock);
            if (!owner || running(*owner)) continue;
        } else if (std::filesystem::exists(lock_path, probe_ec)) {
            continue;  // something else stands where the lock would be: not ours to judge
        }
        // No live owner from here on.
        auto unfinished = find_unfinished_files(run_dir);
        if (!locked && unfinished.empty()) continue;

        const std::filesystem::path manifest_path = run_dir / "manifest.json";
        std::optional<Manifest> manifest;
        if (const auto text = read_whole(manifest_path); text && valid_utf8(*text)) {
            if (auto parsed = parse_manifest(*text)) manifest = std::move(*parsed);
        }
        if (manifest) {
            RunRepair repair = repair_files(run_dir, *manifest, unfinished);
            const bool crashed = locked && manifest->status == RunStatus::Open;
            if (crashed) {
                manifest->status = RunStatus::Crashed;
                manifest->crashed_at = clock();
            }
            if (crashed || !repair.recovered.empty()) {
                if (auto written = write_manifest(*manifest, manifest_path); !written) {
                    // The run stays as found, lock and journals included, so
                    // that a later scan does its work again; the runs after
                    // it do not wait for it.
                    report.unrecovered_runs.push_back(UnrecoveredRun{manifest->run_id, written.error()});
                    continue;
                }
            }
            remove_leftovers(repair);
            if (crashed) report.crashed.push_back(manifest->run_id);
            for (auto& file : repair.recovered) {
                report.recovered.push_back(RecoveredFile{manifest->run_id, std::move(file.name), file.rows});
            }
            for (auto& [name, error] : repair.unrecovered) {
                report.unrecovered.push_back(UnrecoveredFile{manifest->run_id, std::move(name), std::move(error)});
            }
        }
        if (locked) std::filesystem::remove(lock_path, probe_ec);
    }
    if (ec) return unexpected(error_text(runs_dir, ec));
    return report;
}

}  // namespace qorv::engine
