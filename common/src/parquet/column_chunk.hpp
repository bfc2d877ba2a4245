#pragma once
// One column chunk of a row group being written: its values collected into
// version-1 data pages (integer columns delta-encoded, the rest plain; a
// list column's repetition and definition levels in the RLE/bit-packed hybrid),
// each page body compressed into one ZSTD frame and appended with its page
// header to the chunk's bytes.
// A page is sealed at the first row boundary at which its body reaches the
// page size limit, so no row is split across pages.
//
// A batch is appended between checkpoint() and either commit() or
// rollback(): rollback restores the chunk exactly as it was at the
// checkpoint, even when pages were sealed in between.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "parquet/schema.hpp"

namespace qorv::parquet {

// A reusable ZSTD compression context at a fixed level.
class ZstdCompressor {
public:
    explicit ZstdCompressor(int level);
    ~ZstdCompressor();
    ZstdCompressor(const ZstdCompressor&) = delete;
    ZstdCompressor& operator=(const ZstdCompressor&) = delete;

    int level() const noexcept { return level_; }
    // One complete frame of `input`; the result lives until the next call.
    Result<std::span<const std::uint8_t>> compress(std::span<const std::uint8_t> input);

private:
    struct Context;
    std::unique_ptr<Context> context_;
    int level_;
    std::vector<std::uint8_t> out_;
};

// Levels of one page at bit width 1, packed least significant bit first, as
// the bit-packed runs of the hybrid encoding store them.
class LevelBits {
public:
    void append(bool bit, std::size_t count);
    // Sets level `index`, already appended, to 0.
    void unset(std::uint64_t index) noexcept {
        bytes_[index / 8] &= static_cast<std::uint8_t>(~(1u << (index % 8)));
    }
    void truncate(std::uint64_t count);
    void clear() noexcept;
    std::uint64_t count() const noexcept { return count_; }
    // The 4-byte little-endian length, then one RLE run when every level is
    // the same, else one bit-packed run.
    void encode(std::vector<std::uint8_t>& out) const;

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t count_ = 0;
};

struct ChunkTotals {
    std::int64_t num_values = 0;
    std::int64_t total_uncompressed_size = 0;  // page headers included
    std::int64_t total_compressed_size = 0;    // page headers included
    bool operator==(const ChunkTotals&) const = default;
};

class ColumnChunkWriter {
public:
    ColumnChunkWriter(ColumnType type, std::size_t page_size_limit);

    // Appends rows [begin, end) of `values`, which must hold this column's
    // type with valid offsets (the file writer checks batches first).
    Result<void> append(const ColumnValues& values, std::size_t begin, std::size_t end, ZstdCompressor& zstd);
    // Seals the page in progress, if it holds anything.
    Result<void> finish(ZstdCompressor& zstd);

    void checkpoint();
    void commit() noexcept { marked_ = false; }
    void rollback();

    // The chunk's pages, headers included, ready to be written out.
    std::span<const std::uint8_t> bytes() const noexcept { return chunk_; }
    const ChunkTotals& totals() const noexcept { return totals_; }
    std::size_t pages() const noexcept { return pages_; }
    // Empties the chunk for the next row group, keeping its buffers.
    void reset() noexcept;

private:
    struct Page {
        std::vector<std::uint8_t> values;  // plain, encoded when the page is sealed
        LevelBits repetition;
        LevelBits definition;
        std::uint64_t num_values = 0;  // level entries (rows for a flat column)
        std::uint64_t rows = 0;
    };
    struct Mark {
        std::size_t chunk_size = 0;
        ChunkTotals totals;
        std::size_t pages = 0;
        std::size_t values_size = 0;
        std::uint64_t levels = 0;
        std::uint64_t num_values = 0;
        std::uint64_t rows = 0;
        bool page_saved = false;  // the page at the checkpoint was copied before it was sealed
    };

    template <class T>
    Result<void> append_flat(std::span<const T> values, std::size_t begin, std::size_t end, ZstdCompressor& zstd);
    template <class T>
    Result<void> append_list(const ListValues<T>& values, std::size_t begin, std::size_t end, ZstdCompressor& zstd);
    std::size_t page_body_estimate() const noexcept;
    Result<void> seal_page(ZstdCompressor& zstd);

    ColumnType type_;
    std::size_t page_size_limit_;
    Page page_;
    Page saved_page_;
    Mark mark_;
    bool marked_ = false;
    std::vector<std::uint8_t> chunk_;
    std::vector<std::uint8_t> body_;
    std::vector<std::uint8_t> encoded_;  // the page's values as its encoding writes them
    ChunkTotals totals_;
    std::size_t pages_ = 0;
};

}  // namespace qorv::parquet
