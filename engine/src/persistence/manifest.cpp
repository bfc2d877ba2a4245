/*
 * Turns a run's manifest into JSON text and back, and replaces the file on disk so that a crash
 * leaves either the old text or the new one. Going out, the record becomes an ordered JSON tree, a
 * hand-written printer lays the tree out, and the text travels through a temporary file, a flush,
 * a rename and a folder sync. Coming in, tables of member readers fill a fresh record, with
 * date-times going through the parser that matches the formatter here. While a run is open, the
 * shared handle makes each change in memory under its mutex and writes the file before letting go.
 */
#include "persistence/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/text_format.hpp"
#include "parquet/file_io.hpp"

namespace qorv::engine {

namespace {

constexpr const char* log_target = "qorv_engine::persistence::manifest";

// ---- date-times ---------------------------------------------------------------

std::string format_utc(UtcTime t, std::string_view zone) {
    using namespace std::chrono;
    // Rounds down rather than toward zero, so the time within the day is never negative, even
    // before 1970. One nanosecond before the epoch falls on 1969-12-31 and prints as
    // 23:59:59.999999999.
    const auto day = floor<days>(t);
    const year_month_day date(day);
    const auto in_day = t - day;
    const hh_mm_ss<nanoseconds> clock(duration_cast<nanoseconds>(in_day));
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    const auto nanos = static_cast<std::uint32_t>(clock.subseconds().count());
    // Picks the shortest of three widths that loses nothing. 120,000,000 ns divides by a million
    // and gives ".120"; 120,500,000 ns divides only by a thousand and gives ".120500"; a remainder
    // below a microsecond takes all nine digits.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            text += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            text += fmt::format(".{:06}", nanos / 1'000);
        } else {
            text += fmt::format(".{:09}", nanos);
        }
    }
    text += zone;
    return text;
}

// Reads exactly `count` digits, with no sign or space allowed. On failure the cursor stays where
// it was, but `value` may already be overwritten, so callers must not use it then. Callers ask for
// two or four digits, which an int holds easily.
bool take_digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const char c = text[at + k];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

// Moves the cursor only on a match, so the parser can chain these calls with || and stop at the
// first mismatch.
bool take_char(std::string_view text, std::size_t& at, char wanted) {
    if (at >= text.size() || text[at] != wanted) return false;
    ++at;
    return true;
}

// ---- the manifest's JSON text ---------------------------------------------------

// Shortest digits that read back as the same double; plain notation from 1e-5
// up to 1e16 (with at least one digit after the point), exponent notation
// with a signed exponent outside; not finite: null.
void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    const double magnitude = std::fabs(v);
    std::array<char, 64> buffer{};
    // Zero needs its own test because it lies below 1e-5 yet belongs in plain notation. The sign
    // of a negative zero survives: it prints as "-0.0". Within this range the shortest digits fit
    // well inside the 64-byte buffer, so the error code is not looked at.
    if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
        const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::fixed).ptr;
        const std::string_view digits(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
        out += digits;
        // 5.0 comes out of to_chars as "5", which a JSON parser would read back as an integer. The
        // added ".0" keeps it a floating-point number.
        if (digits.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    const auto end =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::scientific).ptr;
    const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    // to_chars writes at least two exponent digits, so the exponent is taken apart and rebuilt
    // with its sign but without leading zeros: "1.5e-07" becomes "1.5e-7", while "1e+16" stays as
    // it is.
    const std::size_t e = text.find('e');
    out += text.substr(0, e + 1);
    std::string_view exponent = text.substr(e + 1);
    char sign = '+';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        sign = exponent[0];
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);
    out += sign;
    out += exponent;
}

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Works for both json kinds: the sorted one (engine_config keeps its object
// members in key order) and the ordered one that lays out the manifest.
template <class Json>
void append_value(std::string& out, const Json& value, int level) {
    // Signed and unsigned integers are printed through their own types, so a value above 2^63 - 1
    // does not turn negative. Binary and discarded values have no JSON form and become null.
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: out += "null"; return;
        case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(value.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float: append_double(out, value.template get<double>()); return;
        case nlohmann::json::value_t::string: append_json_string(out, value.template get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::binary: out += "null"; return;
        case nlohmann::json::value_t::array: {
            // An empty array stays on one line as "[]"; without this early return the brackets
            // would end up on separate lines. Objects are treated the same way below.
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& element : value) {
                // The separator goes before each element but the first, so no comma trails the
                // last one. `level` is the depth of the line that holds the opening bracket:
                // elements sit one step deeper and the closing bracket returns to it.
                if (!first) out += ",\n";
                first = false;
                append_indent(out, level + 1);
                append_value(out, element, level + 1);
            }
            out += '\n';
            append_indent(out, level);
            out += ']';
            return;
        }
        case nlohmann::json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ",\n";
                first = false;
                append_indent(out, level + 1);
                append_json_string(out, it.key());
                out += ": ";
                append_value(out, it.value(), level + 1);
            }
            out += '\n';
            append_indent(out, level);
            out += '}';
            return;
        }
    }
}

nlohmann::ordered_json time_or_null(const std::optional<UtcTime>& t) {
    return t ? nlohmann::ordered_json(format_utc_z(*t)) : nlohmann::ordered_json(nullptr);
}

// Starts from an explicit array, so a stream without files is written as [] and not as null, which
// the reader of file lists expects. The ordered object keeps name, rows and bytes in the order
// they are assigned.
nlohmann::ordered_json files_json(const std::vector<StreamFile>& files) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const StreamFile& f : files) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["name"] = f.name;
        entry["rows"] = f.rows;
        entry["bytes"] = f.bytes;
        list.push_back(std::move(entry));
    }
    return list;
}

// The sorted json becomes an ordered one in its own (sorted) member order.
nlohmann::ordered_json as_ordered(const nlohmann::json& value) {
    // Copies the tree recursively, since the manifest is built from the ordered kind and the two
    // kinds are different types. Each number keeps its own kind, so integers do not pick up a
    // decimal point when printed. Null, and the kinds JSON cannot express, fall to the default and
    // become null.
    if (value.is_object()) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (auto it = value.begin(); it != value.end(); ++it) object[it.key()] = as_ordered(it.value());
        return object;
    }
    if (value.is_array()) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& element : value) array.push_back(as_ordered(element));
        return array;
    }
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: return value.get<bool>();
        case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>();
        case nlohmann::json::value_t::number_float: return value.get<double>();
        case nlohmann::json::value_t::string: return value.get<std::string>();
        default: return nullptr;
    }
}

// Takes the error number as an argument instead of reading errno, so a caller can save it before a
// clean-up call overwrites it.
std::string errno_text(std::string_view what, const std::filesystem::path& path, int error) {
    return fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(error), error);
}

}  // namespace

UtcTime utc_now() noexcept {
    // The system clock's own tick differs between standard libraries, so the value is cast to the
    // nanosecond type used throughout.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_utc_z(UtcTime t) { return format_utc(t, "Z"); }

std::string format_utc_offset(UtcTime t) { return format_utc(t, "+00:00"); }

// Walks one cursor through the text: date, separator, time, optional fraction, then a required
// offset. The shape is checked first and the field ranges after that, and the arithmetic starts
// only once both have passed.
Result<UtcTime> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    const auto bad = [&] { return unexpected(fmt::format("invalid RFC 3339 date-time `{}`", text)); };
    std::size_t at = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!take_digits(text, at, 4, y) || !take_char(text, at, '-') || !take_digits(text, at, 2, mo) ||
        !take_char(text, at, '-') || !take_digits(text, at, 2, d)) {
        return bad();
    }
    if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return bad();
    ++at;
    if (!take_digits(text, at, 2, h) || !take_char(text, at, ':') || !take_digits(text, at, 2, mi) ||
        !take_char(text, at, ':') || !take_digits(text, at, 2, s)) {
        return bad();
    }
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        // Counts every fraction digit, including those past the ninth that are dropped, so extra
        // precision is cut and not rounded. A point with no digit after it is refused.
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits past the ninth are below the resolution kept.
            if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
            ++digits;
            ++at;
        }
        if (digits == 0) return bad();
        // Scales a short fraction up to nanoseconds: ".12" gives 12 with two digits, and seven
        // multiplications by ten make it 120,000,000. With nine or more digits the loop does not
        // run.
        for (int k = digits; k < 9; ++k) nanos *= 10;
    }
    // A text with neither Z nor a numeric offset is refused, because its instant in UTC would be
    // unknown.
    int offset_minutes = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        int oh = 0, om = 0;
        if (!take_digits(text, at, 2, oh) || !take_char(text, at, ':') || !take_digits(text, at, 2, om) || oh > 23 ||
            om > 59) {
            return bad();
        }
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return bad();
    }
    // Anything left after the offset makes the whole text invalid, so a valid date-time followed
    // by other characters does not pass.
    if (at != text.size()) return bad();
    // Building the date checks nothing by itself; ok() below rejects month 13 or 30 February. That
    // must happen before the conversion to days, whose result is unspecified for an invalid date.
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // A leap second (60) is taken as the first instant of the next minute.
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return bad();
    // The offset says how far local time is ahead of UTC, so it is subtracted: 12:00:00+02:00
    // becomes 10:00:00Z. Seconds simply add up, which is how 23:59:60 carries over into the next
    // day.
    const sys_seconds whole = sys_days(date) + hours(h) + minutes(mi) + seconds(s) - minutes(offset_minutes);
    // Nanoseconds since the epoch fit 64 bits only for about 292 years
    // either side of 1970.
    constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // The limit works out to 9,223,372,035 seconds, one less than would fit, which leaves room for
    // the fraction added below. The test is done in whole seconds because the conversion to
    // nanoseconds would already overflow for a year such as 9999.
    if (whole.time_since_epoch().count() > max_seconds || whole.time_since_epoch().count() < -max_seconds) {
        return unexpected(fmt::format("date-time `{}` is out of range", text));
    }
    return UtcTime(whole) + nanoseconds(nanos);
}

std::string_view run_status_text(RunStatus status) noexcept {
    switch (status) {
        case RunStatus::Open: return "open";
        case RunStatus::Closed: return "closed";
        case RunStatus::Crashed: return "crashed";
    }
    // Reached only by a value outside the enum, such as one produced by a cast; the function still
    // has to return some text.
    return "open";
}

// Accepts exactly the three texts that run_status_text writes, case included. Anything else gives
// an empty result rather than a default status.
std::optional<RunStatus> parse_run_status(std::string_view text) noexcept {
    if (text == "open") return RunStatus::Open;
    if (text == "closed") return RunStatus::Closed;
    if (text == "crashed") return RunStatus::Crashed;
    return std::nullopt;
}

std::string_view persistence_stream_name(PersistenceStream stream) noexcept {
    switch (stream) {
        case PersistenceStream::TradeIntents: return "trade_intents";
        case PersistenceStream::LobSnapshots: return "lob_snapshots";
        case PersistenceStream::TradeRecords: return "trade_records";
    }
    return "trade_intents";
}

// Members appear in the file in the order they are assigned here, because the ordered JSON kind
// keeps insertion order. Moving a line therefore changes the file's layout. Empty optionals are
// assigned an explicit null so that their keys are still written.
std::string manifest_text(const Manifest& m) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["schema_version"] = m.schema_version;
    doc["run_id"] = m.run_id;
    doc["status"] = std::string(run_status_text(m.status));
    doc["start_time_utc"] = format_utc_z(m.start_time_utc);
    doc["end_time_utc"] = time_or_null(m.end_time_utc);
    doc["duration_seconds"] =
        m.duration_seconds ? nlohmann::ordered_json(*m.duration_seconds) : nlohmann::ordered_json(nullptr);
    doc["engine_pid"] = m.engine_pid;
    doc["engine_config"] = as_ordered(m.engine_config);
    doc["trader_metadata"] = m.trader_metadata ? as_ordered(*m.trader_metadata) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json totals = nlohmann::ordered_json::object();
    totals["trade_intents"] = m.totals.trade_intents;
    totals["lob_snapshots"] = m.totals.lob_snapshots;
    totals["trade_records"] = m.totals.trade_records;
    totals["bytes_written_compressed"] = m.totals.bytes_written_compressed;
    doc["totals"] = std::move(totals);
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    files["trade_intents"] = files_json(m.files.trade_intents);
    files["lob_snapshots"] = files_json(m.files.lob_snapshots);
    files["trade_records"] = files_json(m.files.trade_records);
    doc["files"] = std::move(files);
    doc["crashed_at"] = time_or_null(m.crashed_at);
    doc["notes"] = m.notes ? nlohmann::ordered_json(*m.notes) : nlohmann::ordered_json(nullptr);

    std::string out;
    out.reserve(1024);
    append_value(out, doc, 0);
    return out;
}

std::filesystem::path manifest_temp_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    // Replaces the last extension, and the library supplies the missing dot: "manifest.json"
    // becomes "manifest.json.tmp". Staying in the same folder matters, since a rename cannot cross
    // file systems.
    return tmp.replace_extension("json.tmp");
}

Result<void> write_manifest(const Manifest& manifest, const std::filesystem::path& path) {
    // The text is complete before any file is opened, so the steps below deal with I/O errors
    // alone.
    const std::string text = manifest_text(manifest);
    const std::filesystem::path tmp = manifest_temp_path(path);

    // O_TRUNC clears whatever an interrupted earlier attempt left under the temporary name;
    // without it, a longer old text would show through behind a shorter new one.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return unexpected(errno_text("cannot create", tmp, errno));
    std::size_t written = 0;
    while (written < text.size()) {
        // A write may take fewer bytes than offered, so the loop goes on from `written` until the
        // whole text is out. A call interrupted by a signal is repeated from the same position.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close() may change errno, and the message must name the write
            // failure.
            const int error = errno;
            ::close(fd);
            return unexpected(errno_text("cannot write", tmp, error));
        }
        written += static_cast<std::size_t>(n);
    }
    // The flush has to come before the rename. Otherwise a power cut could leave the final name
    // pointing at a file whose contents never reached the disk.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return unexpected(errno_text("cannot flush", tmp, error));
    }
    // Some file systems report a write error only at close, so this result is checked too, while
    // `path` still holds the old manifest.
    if (::close(fd) != 0) return unexpected(errno_text("cannot close", tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return unexpected(errno_text("cannot rename onto", path, errno));
    // The rename lives in the folder: until the folder is synced, a power
    // cut may keep what a caller removes next (a journal) and lose the
    // registration that made the removal safe.
    const std::filesystem::path dir = path.parent_path();
    // A failure here is returned although `path` already shows the new content: the caller learns
    // that the change may not survive a power cut, not that it was undone.
    if (auto synced = parquet::sync_directory(dir); !synced) {
        return unexpected(fmt::format("cannot flush {}: {}", dir.string(), synced.error()));
    }
    return {};
}

bool file_order_less(std::string_view a, std::string_view b) noexcept {
    // Two names of one stream with equal length have equally many digits, so text order is number
    // order: 00009 comes before 00010.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::vector<StreamFile>& files_of(Manifest& manifest, PersistenceStream stream) noexcept {
    switch (stream) {
        case PersistenceStream::TradeIntents: return manifest.files.trade_intents;
        case PersistenceStream::LobSnapshots: return manifest.files.lob_snapshots;
        case PersistenceStream::TradeRecords: break;
    }
    // Trade records leave the switch by `break` and are returned here, so every path yields a
    // reference. It refers into `manifest` and lives no longer than that does.
    return manifest.files.trade_records;
}

// Rows and bytes are added to the totals before `file` is moved into the list. Names are not
// checked for repeats, so each file must be registered once; a second registration would be listed
// and counted again.
void add_stream_file(Manifest& manifest, PersistenceStream stream, StreamFile file) {
    manifest.totals.bytes_written_compressed += file.bytes;
    switch (stream) {
        case PersistenceStream::TradeIntents: manifest.totals.trade_intents += file.rows; break;
        case PersistenceStream::LobSnapshots: manifest.totals.lob_snapshots += file.rows; break;
        case PersistenceStream::TradeRecords: manifest.totals.trade_records += file.rows; break;
    }
    // Readers take a list in order as the stream's rows in time order. A
    // writer registers its files in that order, so they append; a file that
    // crash recovery registers late (its close failed, its engine died) goes
    // before the files its writer went on to register.
    std::vector<StreamFile>& files = files_of(manifest, stream);
    // Searches backwards from the end, so a file that arrives in order costs one comparison. With
    // 00001 and 00003 listed, 00002 steps over 00003, stops at 00001 and lands between them.
    auto at = files.end();
    while (at != files.begin() && file_order_less(file.name, std::prev(at)->name)) --at;
    files.insert(at, std::move(file));
}

// Fills the shared state without writing to disk; the file is first written by add_file or close.
// No lock is needed while no other handle exists. The path does not change afterwards, which is
// why path() can return it without locking.
RunManifest::RunManifest(Manifest manifest, std::filesystem::path path) : shared_(std::make_shared<Shared>()) {
    shared_->manifest = std::move(manifest);
    shared_->path = std::move(path);
}

// Can be const because only the pointed-to state changes, not the handle. The mutex is held
// through the flush to disk, so other writers and snapshot() wait until the rewrite has finished.
Result<void> RunManifest::add_file(PersistenceStream stream, StreamFile file) const {
    std::lock_guard lock(shared_->mutex);
    add_stream_file(shared_->manifest, stream, std::move(file));
    auto written = write_manifest(shared_->manifest, shared_->path);
    if (!written) {
        QORV_ERROR(log_target, "manifest update failed: {}", written.error());
    }
    return written;
}

// The closed status, end time and duration stay in memory even if the write fails, and the error
// goes to the caller without being logged here. A file registered after this call is still added,
// and the manifest is then rewritten as closed.
Result<void> RunManifest::close(UtcTime end) const {
    std::lock_guard lock(shared_->mutex);
    Manifest& m = shared_->manifest;
    m.status = RunStatus::Closed;
    m.end_time_utc = end;
    // The cast drops the part below a millisecond: 1,234,900,000 ns becomes 1234 ms and is stored
    // as 1.234 seconds.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(end - m.start_time_utc).count();
    m.duration_seconds = static_cast<double>(millis) / 1000.0;
    return write_manifest(m, shared_->path);
}

namespace {

// Reads the members of one record straight into their targets.
json::Status read_time(json::Reader& r, UtcTime& target) {
    auto text = r.read_string();
    if (!text) return unexpected(text.error());
    auto t = parse_rfc3339(*text);
    // The date-time parser knows nothing of the JSON around it, so its message goes through the
    // reader before being returned. `target` is assigned only after a successful parse.
    if (!t) return unexpected(r.error_here(t.error()));
    target = *t;
    return {};
}

json::Status read_optional_time(json::Reader& r, std::optional<UtcTime>& target) {
    // A null is consumed and leaves `target` as it was, which is empty in the fresh Manifest that
    // parse_manifest fills.
    if (r.peek() == json::Reader::Next::Null) return r.read_unit();
    UtcTime t{};
    if (auto ok = read_time(r, t); !ok) return ok;
    target = t;
    return {};
}

json::Status read_stream_file(json::Reader& r, std::vector<StreamFile>& list) {
    // The entry is built in a local and added only once its whole record has been read, so a
    // failing entry never reaches the list half filled.
    StreamFile f;
    const json::Member members[] = {
        {"name", json::Absent::Fails, [&](json::Reader& m) { return m.read_string_into(f.name); }},
        {"rows", json::Absent::Fails, [&](json::Reader& m) { return m.read_u64_into(f.rows); }},
        {"bytes", json::Absent::Fails, [&](json::Reader& m) { return m.read_u64_into(f.bytes); }},
    };
    if (auto ok = r.read_record("struct StreamFile", members); !ok) return ok;
    list.push_back(std::move(f));
    return {};
}

json::Status read_file_list(json::Reader& r, std::vector<StreamFile>& list) {
    // Keeps the order found in the text and does not sort. add_stream_file relies on the list
    // already being in file-number order when it looks for a place to insert.
    return r.read_array([&](json::Reader& e) { return read_stream_file(e, list); });
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    // Generic values (engine_config, trader_metadata, duration_seconds) are
    // checked by the strict reader while it skips them, then read from their
    // slice of the text.
    auto read_any = [text](json::Reader& r, nlohmann::json& target) -> json::Status {
        // The reader's offsets are used as positions in `text`, so the reader must be running over
        // this same text. Skipping the value moves the offset to its end, and the slice between
        // the two is what gets parsed.
        const std::size_t begin = r.offset();
        if (auto skipped = r.skip_value(); !skipped) return skipped;
        // The JSON library reports errors by throwing; they are turned into a returned error here,
        // like the reader's other failures.
        try {
            target = nlohmann::json::parse(text.substr(begin, r.offset() - begin));
        } catch (const nlohmann::json::exception& e) {
            return unexpected(r.error_here(e.what()));
        }
        return {};
    };

    auto read = [&](json::Reader& r) -> Result<Manifest> {
        Manifest m;
        // The order must match the values of RunStatus, because the index found is cast straight
        // to the enum: "closed" is entry 1 and RunStatus::Closed is 1. A new status has to be
        // added at the same place in both.
        const json::Variant statuses[] = {{"open"}, {"closed"}, {"crashed"}};
        const json::Member totals[] = {
            {"trade_intents", json::Absent::Fails, [&](json::Reader& v) { return v.read_u64_into(m.totals.trade_intents); }},
            {"lob_snapshots", json::Absent::Fails, [&](json::Reader& v) { return v.read_u64_into(m.totals.lob_snapshots); }},
            {"trade_records", json::Absent::Fails, [&](json::Reader& v) { return v.read_u64_into(m.totals.trade_records); }},
            {"bytes_written_compressed", json::Absent::Fails,
             [&](json::Reader& v) { return v.read_u64_into(m.totals.bytes_written_compressed); }},
        };
        const json::Member files[] = {
            {"trade_intents", json::Absent::Fails, [&](json::Reader& v) { return read_file_list(v, m.files.trade_intents); }},
            {"lob_snapshots", json::Absent::Fails, [&](json::Reader& v) { return read_file_list(v, m.files.lob_snapshots); }},
            {"trade_records", json::Absent::Fails, [&](json::Reader& v) { return read_file_list(v, m.files.trade_records); }},
        };
        // Ties each key to a function that writes into `m` through a reference, so the tables are
        // good only during this call. Keys that may be null may also be missing, which leaves the
        // optional empty; a missing key among the others fails the whole read.
        const json::Member members[] = {
            {"schema_version", json::Absent::Fails, [&](json::Reader& v) { return v.read_string_into(m.schema_version); }},
            {"run_id", json::Absent::Fails, [&](json::Reader& v) { return v.read_string_into(m.run_id); }},
            {"status", json::Absent::Fails,
             [&](json::Reader& v) -> json::Status {
                 auto index = v.read_enum(statuses);
                 if (!index) return unexpected(index.error());
                 m.status = static_cast<RunStatus>(*index);
                 return {};
             }},
            {"start_time_utc", json::Absent::Fails, [&](json::Reader& v) { return read_time(v, m.start_time_utc); }},
            {"end_time_utc", json::Absent::TakesNone, [&](json::Reader& v) { return read_optional_time(v, m.end_time_utc); }},
            {"duration_seconds", json::Absent::TakesNone,
             [&](json::Reader& v) -> json::Status {
                 if (v.peek() == json::Reader::Next::Null) return v.read_unit();
                 // The type is checked before the value is read, because get<double>() on a string
                 // would throw outside the try block in read_any. An integer such as 12 is
                 // accepted and becomes 12.0.
                 if (v.peek() != json::Reader::Next::Number) {
                     return unexpected(v.error_here("invalid type: expected f64"));
                 }
                 nlohmann::json number;
                 if (auto ok = read_any(v, number); !ok) return ok;
                 m.duration_seconds = number.get<double>();
                 return {};
             }},
            {"engine_pid", json::Absent::Fails, [&](json::Reader& v) { return v.read_u32_into(m.engine_pid); }},
            {"engine_config", json::Absent::Fails, [&](json::Reader& v) { return read_any(v, m.engine_config); }},
            {"trader_metadata", json::Absent::TakesNone,
             [&](json::Reader& v) -> json::Status {
                 nlohmann::json value;
                 if (auto ok = read_any(v, value); !ok) return ok;
                 // A JSON null leaves the optional empty instead of storing a null value in it.
                 // The two would print alike but compare as different manifests.
                 if (!value.is_null()) m.trader_metadata = std::move(value);
                 return {};
             }},
            {"totals", json::Absent::Fails, [&](json::Reader& v) { return v.read_record("struct Totals", totals); }},
            {"files", json::Absent::Fails, [&](json::Reader& v) { return v.read_record("struct StreamFiles", files); }},
            {"crashed_at", json::Absent::TakesNone, [&](json::Reader& v) { return read_optional_time(v, m.crashed_at); }},
            {"notes", json::Absent::TakesNone,
             [&](json::Reader& v) -> json::Status {
                 // Null means no notes, whereas an empty string is kept as notes that are present;
                 // the two are written back differently.
                 if (v.peek() == json::Reader::Next::Null) return v.read_unit();
                 std::string notes;
                 if (auto ok = v.read_string_into(notes); !ok) return ok;
                 m.notes = std::move(notes);
                 return {};
             }},
        };
        if (auto ok = r.read_record("struct Manifest", members); !ok) return unexpected(ok.error());
        return m;
    };
    return json::read_document<Manifest>(text, read);
}

Manifest RunManifest::snapshot() const {
    // The copy is complete before the lock is released, so it never shows half a change, and later
    // registrations do not appear in it.
    std::lock_guard lock(shared_->mutex);
    return shared_->manifest;
}

}  // namespace qorv::engine
