#pragma once
// Memory for the order book's pools, in blocks of one size. A book that
// grows to millions of orders touches hundreds of megabytes of fresh memory,
// and with 4 KB pages every 4 KB of it costs a page fault: on a busy machine
// that is most of what growth costs. So past its first few blocks, which come
// from the heap one by one and keep a small book small, an arena carves its
// blocks from chunks of whole 2 MB pages and asks the system to back them
// with huge pages where it can (a hint: without them the chunk works with
// small pages).
//
// Even a 2 MB fault costs milliseconds where the host has not backed the
// memory yet, and a book growing at full speed needs a fresh chunk every few
// milliseconds. So while an arena carves one chunk, a background thread
// maps and touches the next one (one spare per arena, at most a few
// megabytes), and the thread that matches orders finds its memory ready.
// Should the spare not be ready in time, the arena maps its own as before.
#include <cstddef>
#include <memory>
#include <vector>

namespace qorv::engine {

// Asks the system to back the whole 2 MB pages inside [data, data + bytes)
// with huge pages: a hint, taken where the system offers them, and only by
// pages not yet touched.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

namespace detail {
struct ArenaSpare;
}

class BlockArena {
public:
    // Blocks of `block_bytes` (a multiple of 64), the first `heap_blocks` of
    // them from the heap.
    BlockArena(std::size_t block_bytes, std::size_t heap_blocks) noexcept;
    ~BlockArena();
    BlockArena(BlockArena&& other) noexcept;
    BlockArena& operator=(BlockArena&& other) noexcept;
    BlockArena(const BlockArena&) = delete;
    BlockArena& operator=(const BlockArena&) = delete;

    // An uninitialised block aligned to 64 bytes, valid until the arena
    // goes; throws std::bad_alloc when the system has no memory left.
    void* allocate();
    // Takes back a block of this arena for a later allocate().
    void release(void* block);

    std::size_t block_bytes() const noexcept { return block_bytes_; }

private:
    struct Chunk {
        void* base = nullptr;
        std::size_t bytes = 0;
    };
    void free_all() noexcept;
    // A chunk of `bytes`: the spare when it is ready, else a fresh mapping;
    // either way the next spare is asked for.
    void* next_chunk(std::size_t bytes);

    std::size_t block_bytes_;
    std::size_t heap_blocks_;
    std::vector<void*> heap_;   // blocks taken from the heap
    std::vector<Chunk> chunks_;
    std::vector<void*> free_;   // released blocks, reused first
    char* carve_ = nullptr;     // the rest of the newest chunk
    std::size_t carve_left_ = 0;
    // The next chunk, shared with the thread that prepares it; made with
    // the first chunk.
    std::shared_ptr<detail::ArenaSpare> spare_;
};

}  // namespace qorv::engine
