#include "engine/block_arena.hpp"

#include <cstdint>
#include <new>
#include <numeric>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qorv::engine {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::align_val_t block_alignment{64};

// Whole huge pages that hold whole blocks; a block size that shares little
// with 2 MB would make that chunk enormous, so such a chunk holds one block
// rounded up to whole pages instead.
std::size_t chunk_bytes_for(std::size_t block_bytes) noexcept {
    const std::size_t both = std::lcm(block_bytes, huge_page);
    if (both <= 16 * huge_page) return both;
    return (block_bytes + huge_page - 1) / huge_page * huge_page;
}

void* map_chunk(std::size_t bytes) {
#if defined(__linux__)
    // Over-allocate by one page and trim, so the chunk starts on a 2 MB
    // boundary: only aligned 2 MB ranges can become huge pages.
    const std::size_t mapped = bytes + huge_page;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
    if (aligned != start) ::munmap(raw, aligned - start);
    const std::size_t tail = mapped - (aligned - start) - bytes;
    if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
#else
    return ::operator new(bytes, std::align_val_t{huge_page});
#endif
}

void unmap_chunk(void* base, std::size_t bytes) noexcept {
#if defined(__linux__)
    ::munmap(base, bytes);
#else
    (void)bytes;
    ::operator delete(base, std::align_val_t{huge_page});
#endif
}

}  // namespace

BlockArena::BlockArena(std::size_t block_bytes, std::size_t heap_blocks) noexcept
    : block_bytes_(block_bytes), heap_blocks_(heap_blocks) {}

BlockArena::~BlockArena() { free_all(); }

BlockArena::BlockArena(BlockArena&& other) noexcept
    : block_bytes_(other.block_bytes_),
      heap_blocks_(other.heap_blocks_),
      heap_(std::move(other.heap_)),
      chunks_(std::move(other.chunks_)),
      free_(std::move(other.free_)),
      carve_(std::exchange(other.carve_, nullptr)),
      carve_left_(std::exchange(other.carve_left_, 0)) {
    other.heap_.clear();
    other.chunks_.clear();
    other.free_.clear();
}

BlockArena& BlockArena::operator=(BlockArena&& other) noexcept {
    if (this != &other) {
        free_all();
        block_bytes_ = other.block_bytes_;
        heap_blocks_ = other.heap_blocks_;
        heap_ = std::move(other.heap_);
        chunks_ = std::move(other.chunks_);
        free_ = std::move(other.free_);
        carve_ = std::exchange(other.carve_, nullptr);
        carve_left_ = std::exchange(other.carve_left_, 0);
        other.heap_.clear();
        other.chunks_.clear();
        other.free_.clear();
    }
    return *this;
}

void BlockArena::free_all() noexcept {
    for (void* block : heap_) ::operator delete(block, block_alignment);
    for (const Chunk& chunk : chunks_) unmap_chunk(chunk.base, chunk.bytes);
    heap_.clear();
    chunks_.clear();
    free_.clear();
    carve_ = nullptr;
    carve_left_ = 0;
}

void* BlockArena::allocate() {
    if (!free_.empty()) {
        void* block = free_.back();
        free_.pop_back();
        return block;
    }
    if (heap_.size() < heap_blocks_) {
        heap_.reserve(heap_blocks_);
        void* block = ::operator new(block_bytes_, block_alignment);
        heap_.push_back(block);
        return block;
    }
    if (carve_left_ < block_bytes_) {
        const std::size_t bytes = chunk_bytes_for(block_bytes_);
        chunks_.reserve(chunks_.size() + 1);
        carve_ = static_cast<char*>(map_chunk(bytes));
        carve_left_ = bytes;
        chunks_.push_back(Chunk{carve_, bytes});
    }
    void* block = carve_;
    carve_ += block_bytes_;
    carve_left_ -= block_bytes_;
    return block;
}

void BlockArena::release(void* block) { free_.push_back(block); }

}  // namespace qorv::engine
