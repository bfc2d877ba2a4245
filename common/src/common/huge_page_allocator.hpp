#pragma once
// An allocator for large buffers that are filled again and again: blocks of
// 2 MiB and more ask the kernel to back them with transparent huge pages.
// First touching a fresh block then costs one page fault per 2 MiB instead
// of one per 4 KiB, which matters where page faults are dear (virtual
// machines) and a buffer grows to tens of megabytes. Where the kernel has no
// huge pages to give, the advice is ignored and the block is an ordinary one.
//
// A vector grown with resize() gets its new elements default-initialized,
// which for numbers leaves them as the memory held them: these buffers are
// written right after they grow, and zeroing them first was a pass over
// every byte for nothing.
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qorv {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > (static_cast<std::size_t>(-1) - kHugePageBytes) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePageBytes) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
        const std::size_t whole = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
        void* block = std::aligned_alloc(kHugePageBytes, whole);
        if (block == nullptr) throw std::bad_alloc();
        (void)::madvise(block, whole, MADV_HUGEPAGE);
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t n) noexcept {
        if (n * sizeof(T) < kHugePageBytes) {
            ::operator delete(block, std::align_val_t{alignof(T)});
        } else {
            std::free(block);
        }
    }

    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        std::construct_at(at, std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace qorv
