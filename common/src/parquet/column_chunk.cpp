#include "parquet/column_chunk.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "parquet/delta_encoding.hpp"
#include "parquet/file_metadata.hpp"
#include "parquet/thrift_compact.hpp"

namespace qorv::parquet {

struct ZstdCompressor::Context {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ~Context() { ZSTD_freeCCtx(cctx); }
};

ZstdCompressor::ZstdCompressor(int level) : context_(std::make_unique<Context>()), level_(level) {}
ZstdCompressor::~ZstdCompressor() = default;

Result<std::span<const std::uint8_t>> ZstdCompressor::compress(std::span<const std::uint8_t> input) {
    if (context_->cctx == nullptr) {
        return unexpected(std::string("zstd: cannot create a compression context"));
    }
    // Grown only: pages of a row group alternate between large and small
    // bodies, and a resize back up zero-filled the whole difference each
    // time.
    if (const std::size_t bound = ZSTD_compressBound(input.size()); out_.size() < bound) out_.resize(bound);
    const std::size_t n =
        ZSTD_compressCCtx(context_->cctx, out_.data(), out_.size(), input.data(), input.size(), level_);
    if (ZSTD_isError(n)) {
        return unexpected(std::string("zstd: ") + ZSTD_getErrorName(n));
    }
    return std::span<const std::uint8_t>(out_.data(), n);
}

// ---- levels -----------------------------------------------------------------

void LevelBits::append(bool bit, std::size_t count) {
    const std::uint8_t fill = bit ? 0xFF : 0x00;
    // The rest of a started byte at once: a list column appends a few levels
    // per row, and bit by bit this was most of a list's cost.
    if (const std::size_t used = count_ % 8; used != 0 && count > 0) {
        const std::size_t take = std::min<std::size_t>(count, 8 - used);
        if (bit) {
            bytes_.back() |= static_cast<std::uint8_t>(((1u << take) - 1) << used);
        }
        count_ += take;
        count -= take;
    }
    const std::size_t whole = count / 8;
    bytes_.insert(bytes_.end(), whole, fill);
    count_ += whole * 8;
    count -= whole * 8;
    if (count > 0) {
        bytes_.push_back(static_cast<std::uint8_t>(fill & ((1u << count) - 1)));
        count_ += count;
    }
}

void LevelBits::truncate(std::uint64_t count) {
    bytes_.resize((count + 7) / 8);
    if (count % 8 != 0) {
        bytes_.back() &= static_cast<std::uint8_t>((1u << (count % 8)) - 1);
    }
    count_ = count;
}

void LevelBits::clear() noexcept {
    bytes_.clear();
    count_ = 0;
}

void LevelBits::encode(std::vector<std::uint8_t>& out) const {
    const std::size_t length_at = out.size();
    out.resize(out.size() + 4);
    const std::size_t start = out.size();
    if (count_ > 0) {
        // Every level equal: the bytes are all 0x00, or all 0xFF but for the
        // unused high bits of the last byte.
        const std::uint8_t first = bytes_[0] & 1 ? 0xFF : 0x00;
        const std::uint8_t last_mask =
            count_ % 8 == 0 ? 0xFF : static_cast<std::uint8_t>((1u << (count_ % 8)) - 1);
        bool uniform = std::all_of(bytes_.begin(), bytes_.end() - 1, [&](std::uint8_t b) { return b == first; });
        uniform = uniform && bytes_.back() == (first & last_mask);
        if (uniform) {
            CompactWriter::put_varint(out, count_ << 1);
            out.push_back(first & 1);
        } else {
            // Groups of eight; the padding of the last group is never read.
            CompactWriter::put_varint(out, (count_ + 7) / 8 << 1 | 1);
            out.insert(out.end(), bytes_.begin(), bytes_.end());
        }
    }
    const auto length = static_cast<std::uint32_t>(out.size() - start);
    std::memcpy(out.data() + length_at, &length, 4);
}

// ---- chunk --------------------------------------------------------------------

namespace {

std::size_t value_width(ColumnType type) {
    return physical_type(type) == PhysicalType::Int32 ? 4 : 8;
}

template <class T>
void append_plain(std::vector<std::uint8_t>& out, const T* values, std::size_t count) {
    // INT32 holds the narrow integers sign-extended; the wider ones are
    // already in their stored form, little-endian like the host.
    using Stored = std::conditional_t<(sizeof(T) < 4), std::int32_t, T>;
    if constexpr (std::is_same_v<Stored, T>) {
        // Inserted as bytes: one copy, where growing the vector first
        // zeroed every byte before it was written.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(values);
        out.insert(out.end(), bytes, bytes + count * sizeof(T));
    } else {
        // Widened a block at a time on the stack, then inserted: a resize
        // would zero-fill what is written over at once.
        constexpr std::size_t kBlock = 256;
        Stored block[kBlock];
        for (std::size_t i = 0; i < count; i += kBlock) {
            const std::size_t n = std::min(kBlock, count - i);
            std::copy(values + i, values + i + n, block);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(block);
            out.insert(out.end(), bytes, bytes + n * sizeof(Stored));
        }
    }
}

}  // namespace

ColumnChunkWriter::ColumnChunkWriter(ColumnType type, std::size_t page_size_limit)
    : type_(type), page_size_limit_(std::max<std::size_t>(page_size_limit, 1)) {}

std::size_t ColumnChunkWriter::page_body_estimate() const noexcept {
    return page_.values.size() + static_cast<std::size_t>((page_.repetition.count() + page_.definition.count()) / 8);
}

template <class T>
Result<void> ColumnChunkWriter::append_flat(std::span<const T> values, std::size_t begin, std::size_t end,
                                            ZstdCompressor& zstd) {
    const std::size_t width = value_width(type_);
    while (begin < end) {
        const std::size_t room = page_size_limit_ > page_.values.size() ? page_size_limit_ - page_.values.size() : 0;
        const std::size_t take = std::min(end - begin, std::max<std::size_t>((room + width - 1) / width, 1));
        append_plain(page_.values, values.data() + begin, take);
        page_.num_values += take;
        page_.rows += take;
        begin += take;
        if (page_.values.size() >= page_size_limit_) {
            if (auto sealed = seal_page(zstd); !sealed) {
                return sealed;
            }
        }
    }
    return {};
}

template <class T>
Result<void> ColumnChunkWriter::append_list(const ListValues<T>& values, std::size_t begin, std::size_t end,
                                            ZstdCompressor& zstd) {
    const auto& offsets = values.offsets;
    while (begin < end) {
        // The rows that go into this page: up to and including the one that
        // brings the page body to the limit.
        std::size_t estimate = page_body_estimate();
        std::size_t stop = begin;
        std::size_t empty = 0;  // lists among them
        while (stop < end && estimate < page_size_limit_) {
            const auto count = static_cast<std::size_t>(offsets[stop + 1] - offsets[stop]);
            estimate += count * sizeof(T) + (2 * std::max<std::size_t>(count, 1) + 7) / 8;
            empty += count == 0;
            ++stop;
        }
        const auto first = static_cast<std::size_t>(offsets[begin]);
        const std::size_t value_count = static_cast<std::size_t>(offsets[stop]) - first;
        append_plain(page_.values, values.values.data() + first, value_count);
        // An entry per value, and one without a value for each empty list.
        // Both levels are 1 but for a 0 where a row starts (repetition) and
        // at an empty list (definition): laid down as ones in one go, then
        // those few cleared, where a run per row was most of a list's cost.
        const std::uint64_t at = page_.repetition.count();
        page_.repetition.append(true, value_count + empty);
        page_.definition.append(true, value_count + empty);
        std::uint64_t entry = at;
        for (std::size_t row = begin; row < stop; ++row) {
            const auto count = static_cast<std::size_t>(offsets[row + 1] - offsets[row]);
            page_.repetition.unset(entry);
            if (count == 0) page_.definition.unset(entry);
            entry += std::max<std::size_t>(count, 1);
        }
        page_.num_values += value_count + empty;
        page_.rows += stop - begin;
        begin = stop;
        if (page_body_estimate() >= page_size_limit_) {
            if (auto sealed = seal_page(zstd); !sealed) {
                return sealed;
            }
        }
    }
    return {};
}

// After the member templates it instantiates: a compiler may emit no
// instance for a use that comes before the definition.
Result<void> ColumnChunkWriter::append(const ColumnValues& values, std::size_t begin, std::size_t end,
                                       ZstdCompressor& zstd) {
    return std::visit(
        [&](const auto& v) -> Result<void> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ListValues<double>> || std::is_same_v<V, ListValues<std::int32_t>>) {
                return append_list(v, begin, end, zstd);
            } else {
                return append_flat(v, begin, end, zstd);
            }
        },
        values);
}

Result<void> ColumnChunkWriter::finish(ZstdCompressor& zstd) {
    if (page_.rows == 0) {
        return {};
    }
    return seal_page(zstd);
}

Result<void> ColumnChunkWriter::seal_page(ZstdCompressor& zstd) {
    const Encoding encoding = values_encoding(type_);
    std::span<const std::uint8_t> values(page_.values);
    if (encoding == Encoding::DeltaBinaryPacked) {
        const std::size_t width = value_width(type_);
        const std::size_t count = page_.values.size() / width;
        const std::size_t size =
            width == 4 ? encode_delta_binary_packed<std::int32_t>(page_.values.data(), count, encoded_)
                       : encode_delta_binary_packed<std::int64_t>(page_.values.data(), count, encoded_);
        values = std::span<const std::uint8_t>(encoded_.data(), size);
    }
    std::span<const std::uint8_t> body = values;
    if (is_list(type_)) {
        body_.clear();
        page_.repetition.encode(body_);
        page_.definition.encode(body_);
        body_.insert(body_.end(), values.begin(), values.end());
        body = body_;
    }
    if (body.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return unexpected(std::string("a page would exceed 2 GiB"));
    }
    auto compressed = zstd.compress(body);
    if (!compressed) {
        return unexpected(compressed.error());
    }
    const std::size_t header_at = chunk_.size();
    encode_data_page_header(chunk_, DataPageHeader{encoding, static_cast<std::int32_t>(body.size()),
                                                   static_cast<std::int32_t>(compressed->size()),
                                                   static_cast<std::int32_t>(page_.num_values)});
    const auto header_size = static_cast<std::int64_t>(chunk_.size() - header_at);
    chunk_.insert(chunk_.end(), compressed->begin(), compressed->end());
    totals_.num_values += static_cast<std::int64_t>(page_.num_values);
    totals_.total_uncompressed_size += header_size + static_cast<std::int64_t>(body.size());
    totals_.total_compressed_size += header_size + static_cast<std::int64_t>(compressed->size());
    ++pages_;
    if (marked_ && !mark_.page_saved) {
        // The page as it stood at the checkpoint is the start of this one:
        // kept whole for a rollback to cut back, by a swap of buffers (a
        // copy would move every value of the page once more).
        std::swap(page_, saved_page_);
        mark_.page_saved = true;
    }
    page_.values.clear();
    page_.repetition.clear();
    page_.definition.clear();
    page_.num_values = 0;
    page_.rows = 0;
    return {};
}

void ColumnChunkWriter::checkpoint() {
    mark_ = Mark{chunk_.size(),         totals_,           pages_,     page_.values.size(),
                 page_.repetition.count(), page_.num_values, page_.rows, false};
    marked_ = true;
}

void ColumnChunkWriter::rollback() {
    if (!marked_) {
        return;
    }
    chunk_.resize(mark_.chunk_size);
    totals_ = mark_.totals;
    pages_ = mark_.pages;
    if (mark_.page_saved) {
        std::swap(page_, saved_page_);
    }
    // Repetition and definition levels grow together, one entry each per
    // level, so one count restores both.
    page_.values.resize(mark_.values_size);
    page_.repetition.truncate(mark_.levels);
    page_.definition.truncate(mark_.levels);
    page_.num_values = mark_.num_values;
    page_.rows = mark_.rows;
    marked_ = false;
}

void ColumnChunkWriter::reset() noexcept {
    chunk_.clear();
    totals_ = {};
    pages_ = 0;
    page_.values.clear();
    page_.repetition.clear();
    page_.definition.clear();
    page_.num_values = 0;
    page_.rows = 0;
    marked_ = false;
}

}  // namespace qorv::parquet
