// Memory for the large buffers of the data path: column vectors, encoded frames and responses.
//
// A large result costs what its bytes cost only when its memory is neither faulted in page by
// page nor handed back to the kernel after every query. Three pieces arrange that:
//
//   ConfigureProcess()  made once at start, before any thread: large blocks come from the
//                       allocator's heaps instead of one mapping per block (a mapping is unmapped
//                       on free and faulted in again on the next query), and freed memory is not
//                       returned to the kernel on every free, only beyond kRetainBytes.
//   AdviseHuge(p, n)    asks the kernel to back the 2 MiB-aligned interior of a large block with
//                       transparent huge pages (one fault per 2 MiB instead of one per 4 KiB)
//                       where it offers them (THP "always" or "madvise"); otherwise does nothing.
//   NoteLargeUse()      tells the idle trimmer that large blocks are in use: once no large block
//                       has been used for kIdleTrimAfter, free memory is returned to the kernel
//                       (malloc_trim), so an idle process goes back to its small footprint.
//
// `Allocator<T>` is a standard allocator that does the last two for blocks of kLargeBlock bytes
// or more; the column vectors use it. It also hands a block's pages back (Discard, for blocks of
// kDiscardBlock bytes or more) when the block is freed: a column's storage is freed once its frame
// is sent, or left behind when the column grows, and its pages would otherwise stay resident
// next to the next result. The heap keeps the address range, and the encoded frames and responses,
// which come from the ordinary allocator, keep their pages for the next query.
//
// Thread safety: every function may be called from any thread; ConfigureProcess belongs at the
// start of main. Without ConfigureProcess (tests, sanitizer builds) the allocator still works:
// large blocks are then separate mappings, as the C library decides by default.
#pragma once

#include <chrono>
#include <cstddef>
#include <new>

namespace tv::bigbuf {

// Blocks at least this large are advised for huge pages and keep the idle trimmer informed.
inline constexpr size_t kLargeBlock = size_t{2} << 20;
// Blocks at least this large hand their pages back when freed (Discard). Smaller than a large
// block: a column grows through blocks of every size, and the freed ones below a large block
// would otherwise stay resident as holes, about a large block's worth for every column.
inline constexpr size_t kDiscardBlock = size_t{512} << 10;
// Free memory kept at the top of a heap after a free; beyond it memory is returned at once.
inline constexpr size_t kRetainBytes = size_t{512} << 20;
// After this long without a large block in use, free memory is returned to the kernel.
inline constexpr std::chrono::seconds kIdleTrimAfter{10};

// Sets the C library's allocator for large reusable blocks (see above). Idempotent; returns
// false when the allocator refused a setting (for example under a sanitizer's allocator).
bool ConfigureProcess();

// Advises huge pages for the 2 MiB-aligned interior of [p, p+n); false when nothing was advised
// (a block too small, or a kernel without transparent huge pages). Never fails otherwise.
bool AdviseHuge(void* p, size_t n);

// Hands the whole pages inside [p, p+n) back to the kernel when n is kDiscardBlock or more
// (they read as zeros when touched again); for a block that is about to be freed, so that its
// memory leaves the process at once while its address range stays with the heap for reuse.
// Nothing for smaller blocks.
void Discard(void* p, size_t n) noexcept;

// Records that a large block is in use now and starts the idle trimmer on first use.
void NoteLargeUse();

// Calls AdviseHuge and NoteLargeUse for a block of kLargeBlock bytes or more; nothing otherwise.
inline void OnLargeBlock(void* p, size_t n) {
  if (n >= kLargeBlock) {
    AdviseHuge(p, n);
    NoteLargeUse();
  }
}

// The number of idle trims done so far (for tests and benchmarks).
size_t IdleTrims();

template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: allocators convert implicitly

  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = ::operator new(n * sizeof(T));
    OnLargeBlock(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  // Unsized: the sized form is not declared by every compiler without -fsized-deallocation.
  // A block's pages go back to the kernel before it is freed: a growing column's old block
  // would otherwise stay resident as a hole until something of its size comes along.
  void deallocate(T* p, size_t n) noexcept {
    Discard(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tv::bigbuf
