#include "engine/block_arena.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <numeric>
#include <thread>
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
    advise_huge_pages(reinterpret_cast<void*>(aligned), bytes);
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

// Writes a byte to every 4 KB page, so that each page (a 2 MB one where the
// system gives it) is backed now and not at its first use.
void touch_pages(void* base, std::size_t bytes) noexcept {
    auto* bytes_at = static_cast<volatile char*>(base);
    for (std::size_t at = 0; at < bytes; at += 4096) bytes_at[at] = 0;
}

}  // namespace

void advise_huge_pages([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__)
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge_page - 1);
    if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

namespace detail {

struct ArenaSpare {
    std::mutex mutex;
    std::size_t bytes = 0;
    void* ready = nullptr;   // a touched chunk of `bytes`, not yet taken
    bool requested = false;  // the background thread owes one chunk
    bool abandoned = false;  // the arena is gone: what comes is unmapped
};

}  // namespace detail

namespace {

// One thread for the whole process, started by the first request. It is
// never joined or destroyed: arenas may outlive the statics, and a pending
// chunk at exit is simply left to the system.
class Prefaulter {
public:
    // False when no thread could be started; the arena then maps its own.
    static bool request(std::shared_ptr<detail::ArenaSpare> spare) {
        static Prefaulter* const instance = start();
        if (instance == nullptr) return false;
        {
            const std::lock_guard lock(instance->mutex_);
            instance->queue_.push_back(std::move(spare));
        }
        instance->wake_.notify_one();
        return true;
    }

private:
    static Prefaulter* start() noexcept {
        auto* prefaulter = new (std::nothrow) Prefaulter;
        if (prefaulter == nullptr) return nullptr;
        try {
            std::thread([prefaulter] { prefaulter->run(); }).detach();
        } catch (...) {
            delete prefaulter;
            return nullptr;
        }
        return prefaulter;
    }

    void run() {
        for (;;) {
            std::shared_ptr<detail::ArenaSpare> spare;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                spare = std::move(queue_.front());
                queue_.pop_front();
            }
            std::size_t bytes;
            {
                const std::lock_guard lock(spare->mutex);
                bytes = spare->bytes;
                if (spare->abandoned) continue;
            }
            void* chunk = nullptr;
            try {
                chunk = map_chunk(bytes);
                touch_pages(chunk, bytes);
            } catch (const std::bad_alloc&) {
                // Out of memory: the arena's own mapping will say so.
            }
            const std::lock_guard lock(spare->mutex);
            spare->requested = false;
            if (spare->abandoned) {
                if (chunk != nullptr) unmap_chunk(chunk, bytes);
            } else {
                spare->ready = chunk;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<detail::ArenaSpare>> queue_;
};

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
      carve_left_(std::exchange(other.carve_left_, 0)),
      spare_(std::move(other.spare_)) {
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
        spare_ = std::move(other.spare_);
        other.heap_.clear();
        other.chunks_.clear();
        other.free_.clear();
    }
    return *this;
}

void BlockArena::free_all() noexcept {
    if (spare_) {
        const std::lock_guard lock(spare_->mutex);
        spare_->abandoned = true;
        if (spare_->ready != nullptr) unmap_chunk(spare_->ready, spare_->bytes);
        spare_->ready = nullptr;
    }
    spare_.reset();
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
        carve_ = static_cast<char*>(next_chunk(bytes));
        carve_left_ = bytes;
        chunks_.push_back(Chunk{carve_, bytes});
    }
    void* block = carve_;
    carve_ += block_bytes_;
    carve_left_ -= block_bytes_;
    return block;
}

void BlockArena::release(void* block) { free_.push_back(block); }

void* BlockArena::next_chunk(std::size_t bytes) {
    if (!spare_) {
        spare_ = std::make_shared<detail::ArenaSpare>();
        spare_->bytes = bytes;
    }
    void* chunk = nullptr;
    bool ask = false;
    {
        const std::lock_guard lock(spare_->mutex);
        chunk = std::exchange(spare_->ready, nullptr);
        if (!spare_->requested) spare_->requested = ask = true;
    }
    if (ask && !Prefaulter::request(spare_)) {
        const std::lock_guard lock(spare_->mutex);
        spare_->requested = false;
    }
    return chunk != nullptr ? chunk : map_chunk(bytes);
}

}  // namespace qorv::engine
