/*
 * Writes and reads the side file that lists finished row groups, and builds a missing footer from
 * it. The encoders append a header with the schema and then one record per row group, each ending
 * in a checksum. decode_journal accepts records up to the first that fails, each having to begin
 * in the data file where the one before ended. finish_from_journal compares them with the file's
 * real size, cuts the file after its last whole row group and appends the footer. Encoders and
 * decoders must agree on field order, widths and byte order, so a change belongs in both.
 */
#include "parquet/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "parquet/arrow_schema.hpp"
#include "parquet/file_io.hpp"
#include "parquet/file_writer.hpp"

namespace qorv::parquet {

namespace {

constexpr std::array<std::uint8_t, 4> kJournalMagic = {'Q', 'R', 'J', '1'};
// Counted in words of 8 bytes, per record and per column. Two columns give a payload of 8 * (4 + 4
// * 2) = 96 bytes, and 108 with the length before it and the checksum after it.
constexpr std::size_t kGroupWords = 4;
constexpr std::size_t kColumnWords = 4;
// More columns than any file of ours has: a header beyond it is damage.
constexpr std::uint32_t kMaxFields = 4096;

// The 64-bit FNV-1a hash with its usual start value and prime. Changing either, or the order of
// the two steps, would make existing journals read as damaged.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Writes the lowest byte first whatever the machine's own order, so a 16-bit 300 becomes 2C 01.
// The value is made unsigned so that the shifts work on its plain bit pattern.
template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
}

// Covers everything from the given position to the present end. The hash is complete before its
// own bytes are appended, so it does not include itself.
void put_checksum(std::vector<std::uint8_t>& out, std::size_t from) {
    put(out, fnv1a(std::span(out).subspan(from)));
}

// Reads little-endian integers off the front of a span.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    template <class T>
    bool take(T& value) {
        // The position never passes the end, so the subtraction cannot wrap. When too few bytes
        // are left, neither the value nor the position changes.
        if (bytes_.size() - at_ < sizeof(T)) {
            return false;
        }
        std::make_unsigned_t<T> bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bits |= static_cast<std::make_unsigned_t<T>>(bytes_[at_ + i]) << (8 * i);
        }
        value = static_cast<T>(bits);
        at_ += sizeof(T);
        return true;
    }
    // Hands out a view, not a copy: it is valid only as long as the bytes the cursor was built on.
    bool take(std::span<const std::uint8_t>& out, std::size_t n) {
        if (bytes_.size() - at_ < n) {
            return false;
        }
        out = bytes_.subspan(at_, n);
        at_ += n;
        return true;
    }
    std::size_t at() const noexcept { return at_; }
    // Gives the checks the bytes their checksum covers, so it must be called before the checksum
    // itself is taken.
    std::span<const std::uint8_t> consumed_since(std::size_t from) const { return bytes_.subspan(from, at_ - from); }
    bool done() const noexcept { return at_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The header's length is known only by walking it, so counts and name lengths are used before the
// checksum can confirm them. That is why each one is bounded as it is read.
Result<Schema> decode_header(Cursor& in) {
    std::span<const std::uint8_t> magic;
    if (!in.take(magic, kJournalMagic.size()) || !std::equal(magic.begin(), magic.end(), kJournalMagic.begin())) {
        return unexpected(std::string("not a row-group journal"));
    }
    std::uint32_t count = 0;
    if (!in.take(count) || count == 0 || count > kMaxFields) {
        return unexpected(std::string("journal header is damaged"));
    }
    Schema schema;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t type = 0;
        std::uint16_t length = 0;
        std::span<const std::uint8_t> name;
        // The order matters: the name can be taken only once its length has been read.
        if (!in.take(type) || !in.take(length) || !in.take(name, length) ||
            type > static_cast<std::uint8_t>(ColumnType::ListInt32)) {
            return unexpected(std::string("journal header is damaged"));
        }
        // The name is copied, so the schema does not depend on the journal's bytes.
        schema.push_back(Field{std::string(name.begin(), name.end()), static_cast<ColumnType>(type)});
    }
    const std::span<const std::uint8_t> covered = in.consumed_since(0);
    std::uint64_t checksum = 0;
    if (!in.take(checksum) || checksum != fnv1a(covered)) {
        return unexpected(std::string("journal header is damaged"));
    }
    return schema;
}

// Adds without overflow; false when the sum does not fit.
bool add_checked(std::int64_t& sum, std::int64_t value) { return !__builtin_add_overflow(sum, value, &sum); }

// How many level entries a column chunk of `rows` rows holds: one per row in
// a flat column; in a list column one per element, an empty list counting
// one, so never fewer than the rows.
bool values_fit_rows(ColumnType type, std::int64_t values, std::int64_t rows) {
    return is_list(type) ? values >= rows : values == rows;
}

// One record, checked against the schema and against the row group before
// it; nothing when it is torn, damaged or inconsistent. A record whose
// checksum holds is still outside input: every value is checked before the
// footer is built from it, with sums that cannot overflow.
std::optional<std::pair<RowGroupMeta, std::int64_t>> decode_record(Cursor& in, const Schema& schema,
                                                                   std::int64_t file_offset) {
    const std::size_t start = in.at();
    std::uint32_t length = 0;
    std::span<const std::uint8_t> payload;
    std::uint64_t checksum = 0;
    // The schema fixes the length of every record, so a torn or random length is refused before it
    // is used to take the payload.
    if (!in.take(length) || length != 8 * (kGroupWords + kColumnWords * schema.size()) ||
        !in.take(payload, length)) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> covered = in.consumed_since(start);
    if (!in.take(checksum) || checksum != fnv1a(covered)) {
        return std::nullopt;
    }
    // The results of take() need no check from here on: the payload was found to be exactly as
    // long as the words read below.
    Cursor fields(payload);
    RowGroupMeta group;
    std::int64_t end_offset = 0;
    fields.take(group.num_rows);
    fields.take(end_offset);
    fields.take(group.total_byte_size);
    fields.take(group.total_compressed_size);
    // flush() writes no empty row group, so a count of zero or less cannot come from a good
    // record.
    if (group.num_rows <= 0) {
        return std::nullopt;
    }
    // The start is not stored in the record; it is the end of the row group before it, or 4 for
    // the first.
    group.file_offset = file_offset;
    std::int64_t at = file_offset;
    std::int64_t uncompressed = 0;
    for (const Field& field : schema) {
        ColumnChunkMeta chunk;
        chunk.type = field.type;
        chunk.path_in_schema = leaf_path(field);
        fields.take(chunk.num_values);
        fields.take(chunk.total_uncompressed_size);
        fields.take(chunk.total_compressed_size);
        fields.take(chunk.data_page_offset);
        // The chunks lie back to back from where the row group starts, and
        // end where the record says the row group ends.
        if (chunk.data_page_offset != at || chunk.total_compressed_size <= 0 ||
            !add_checked(at, chunk.total_compressed_size) ||
            !values_fit_rows(field.type, chunk.num_values, group.num_rows) || chunk.total_uncompressed_size < 0 ||
            !add_checked(uncompressed, chunk.total_uncompressed_size)) {
            return std::nullopt;
        }
        group.columns.push_back(std::move(chunk));
    }
    // The totals must agree with the sums over the columns. A row group from 4 with chunks of 100
    // and 50 bytes has to end at 154 and state 150 compressed bytes.
    if (at != end_offset || group.total_byte_size != uncompressed ||
        group.total_compressed_size != end_offset - file_offset) {
        return std::nullopt;
    }
    return std::pair{std::move(group), end_offset};
}

Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return unexpected(fmt::format("cannot read {}: {}", path.filename().string(), system_message(errno)));
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return unexpected(fmt::format("cannot read {}", path.filename().string()));
    }
    return bytes;
}

// Closes the descriptor when the scope ends.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

// The suffix is added to the full name, so a.parquet becomes a.parquet.journal and two files that
// differ only in extension keep separate journals.
std::filesystem::path journal_path(const std::filesystem::path& file) {
    std::filesystem::path path = file;
    path += ".journal";
    return path;
}

// Magic, column count, then a type byte, a two-byte name length and the name for each column, then
// the checksum. A single column named px makes 4 + 4 + 1 + 2 + 2 + 8 = 21 bytes.
void encode_journal_header(std::vector<std::uint8_t>& out, const Schema& schema) {
    const std::size_t start = out.size();
    out.insert(out.end(), kJournalMagic.begin(), kJournalMagic.end());
    put(out, static_cast<std::uint32_t>(schema.size()));
    for (const Field& field : schema) {
        put(out, static_cast<std::uint8_t>(field.type));
        put(out, static_cast<std::uint16_t>(field.name.size()));
        out.insert(out.end(), field.name.begin(), field.name.end());
    }
    put_checksum(out, start);
}

// Column types, paths and the ordinal are not stored: the reader takes them from the header's
// schema and the record's position. The columns must therefore come in schema order.
void encode_journal_record(std::vector<std::uint8_t>& out, const RowGroupMeta& group, std::int64_t end_offset) {
    const std::size_t start = out.size();
    put(out, static_cast<std::uint32_t>(8 * (kGroupWords + kColumnWords * group.columns.size())));
    put(out, group.num_rows);
    put(out, end_offset);
    put(out, group.total_byte_size);
    put(out, group.total_compressed_size);
    for (const ColumnChunkMeta& chunk : group.columns) {
        put(out, chunk.num_values);
        put(out, chunk.total_uncompressed_size);
        put(out, chunk.total_compressed_size);
        put(out, chunk.data_page_offset);
    }
    put_checksum(out, start);
}

// A damaged header is an error, because nothing can be read without the schema. A bad record only
// ends the list, and the row groups before it are still returned.
Result<Journal> decode_journal(std::span<const std::uint8_t> bytes) {
    Cursor in(bytes);
    auto schema = decode_header(in);
    if (!schema) {
        return unexpected(schema.error());
    }
    Journal journal;
    journal.schema = std::move(*schema);
    std::int64_t file_offset = static_cast<std::int64_t>(kParquetMagic.size());
    std::int64_t rows = 0;  // the footer's num_rows
    // The limit keeps the index within the signed 16 bits of the ordinal set below.
    while (!in.done() && journal.row_groups.size() < kMaxRowGroups) {
        auto record = decode_record(in, journal.schema, file_offset);
        if (!record || !add_checked(rows, record->first.num_rows)) {
            // Nothing after a bad record is tried, since the start of the next row group is known
            // only from this one's end.
            break;
        }
        auto& [group, end_offset] = *record;
        group.ordinal = static_cast<std::int16_t>(journal.row_groups.size());
        file_offset = end_offset;
        // Runs parallel to row_groups: the same index gives a row group and the place where it
        // ends.
        journal.end_offsets.push_back(end_offset);
        journal.row_groups.push_back(std::move(group));
    }
    return journal;
}

// When no whole row group is found, the result is returned as constructed and the file is left as
// it was; that is not an error. Otherwise the file is changed only after its new footer is ready
// in memory.
Result<FinishedFromJournal> finish_from_journal(const std::filesystem::path& file) {
    auto bytes = read_whole(journal_path(file));
    if (!bytes) {
        return unexpected(bytes.error());
    }
    auto journal = decode_journal(*bytes);
    if (!journal) {
        return unexpected(journal.error());
    }

    FileDescriptor f{::open(file.c_str(), O_RDWR | O_CLOEXEC)};
    if (f.fd < 0) {
        return unexpected(fmt::format("cannot open {}: {}", file.filename().string(), system_message(errno)));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        return unexpected(system_message(errno));
    }
    const auto size = static_cast<std::int64_t>(st.st_size);
    std::array<std::uint8_t, 4> magic{};
    // A file shorter than the magic gives fewer than 4 bytes, so none of its row groups count.
    const bool starts_right = ::pread(f.fd, magic.data(), magic.size(), 0) == 4 && magic == kParquetMagic;

    // The row groups the file holds whole; a power cut may have lost the
    // data of the last ones even where the journal kept their records.
    std::size_t whole = 0;
    // The ends rise strictly, because decode_record accepts only chunks larger than zero, so the
    // first one beyond the file settles it. With ends at 154 and 300 and a file of 250 bytes, one
    // row group is whole and the file is cut at 154.
    while (starts_right && whole < journal->row_groups.size() && journal->end_offsets[whole] <= size) {
        ++whole;
    }
    FinishedFromJournal finished;
    if (whole == 0) {
        return finished;
    }
    FileMeta meta;
    // Only the row groups are moved out; the journal's schema and end offsets are still needed
    // below.
    meta.row_groups.assign(std::make_move_iterator(journal->row_groups.begin()),
                           std::make_move_iterator(journal->row_groups.begin() + static_cast<std::ptrdiff_t>(whole)));
    // This cannot overflow: decode_journal has already checked the sum over at least these row
    // groups.
    for (const RowGroupMeta& group : meta.row_groups) {
        meta.num_rows += group.num_rows;
    }
    meta.arrow_schema = arrow_schema_metadata(journal->schema);
    meta.created_by = kCreatedBy;
    std::vector<std::uint8_t> footer;
    encode_footer(footer, journal->schema, meta);

    const std::int64_t end = journal->end_offsets[whole - 1];
    // Takes off a torn row group or an earlier footer, so a second run over a finished file ends
    // with the same content. The seek is needed because the descriptor still stands at 0 and the
    // footer would overwrite the start of the file.
    if (::ftruncate(f.fd, static_cast<off_t>(end)) != 0 || ::lseek(f.fd, static_cast<off_t>(end), SEEK_SET) < 0) {
        return unexpected(system_message(errno));
    }
    if (auto written = write_all(f.fd, footer); !written) {
        // Back to the end of the last row group, ready for another attempt.
        (void)::ftruncate(f.fd, static_cast<off_t>(end));
        return unexpected(written.error());
    }
    // Success is reported only with the footer on stable storage, as the journal is no longer
    // needed after that.
    if (auto synced = sync_data(f.fd); !synced) {
        return unexpected(synced.error());
    }
    finished.rows = static_cast<std::uint64_t>(meta.num_rows);
    finished.row_groups = whole;
    // The file's full size: the end of the last whole row group plus the footer with its length
    // and magic.
    finished.bytes = static_cast<std::uint64_t>(end) + footer.size();
    return finished;
}

}  // namespace qorv::parquet
