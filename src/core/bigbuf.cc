#include "core/bigbuf.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tv::bigbuf {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Returns free memory to the kernel once the process has used no large block for
// kIdleTrimAfter. The thread starts with the first large block and then lives as long as the
// process: it only sleeps between trims, and process exit ends it.
class IdleTrimmer {
 public:
  void Note() {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> l(mu_);
      last_use_ = now;
      if (pending_) return;
      pending_ = true;
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
  }
  size_t trims() const { return trims_.load(std::memory_order_relaxed); }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return pending_; });
      // Sleep until kIdleTrimAfter has passed since the last use; a later use moves the goal.
      while (cv_.wait_until(l, last_use_ + kIdleTrimAfter) != std::cv_status::timeout ||
             std::chrono::steady_clock::now() < last_use_ + kIdleTrimAfter) {
      }
      pending_ = false;
      l.unlock();
      malloc_trim(0);
      trims_.fetch_add(1, std::memory_order_relaxed);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_use_;
  bool pending_ = false;
  bool started_ = false;
  std::atomic<size_t> trims_{0};
};

IdleTrimmer& Trimmer() {
  // Never destroyed: the trimmer thread may still be asleep in it while the process exits.
  static IdleTrimmer* t = new IdleTrimmer();
  return *t;
}

// madvise(advice) over the units of `unit` bytes (a power of two) that lie wholly inside
// [p, p+n); false when there are none or the kernel refuses.
bool AdviseInterior(void* p, size_t n, uintptr_t unit, int advice) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + unit - 1) & ~(unit - 1);
  const uintptr_t last = (begin + n) & ~(unit - 1);
  if (last <= first) return false;
  return madvise(reinterpret_cast<void*>(first), last - first, advice) == 0;
}

}  // namespace

bool ConfigureProcess() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator serves every block; the C library's settings would change nothing.
  return false;
#else
  // No block gets a mapping of its own: a mapping is returned on free and faulted in again, page
  // by page, on the next query. Blocks come from the heaps and are reused.
  bool ok = mallopt(M_MMAP_MAX, 0) == 1;
  // One heap for every thread: the C library returns the free top of the main heap when asked
  // (malloc_trim), but never the free top of a thread's own heap below the trim threshold, and
  // queries run on threads of their own. Small blocks still come from per-thread caches.
  ok &= mallopt(M_ARENA_MAX, 1) == 1;
  // Free memory at the top of a heap stays for the next query up to kRetainBytes; the idle
  // trimmer returns the rest when the process is idle.
  ok &= mallopt(M_TRIM_THRESHOLD, static_cast<int>(kRetainBytes)) == 1;
  // Grow a heap in steps of a huge page, so that an advised region is backed by whole ones.
  ok &= mallopt(M_TOP_PAD, static_cast<int>(kHugePage)) == 1;
  return ok;
#endif
}

bool AdviseHuge(void* p, size_t n) {
  return n >= kHugePage && AdviseInterior(p, n, kHugePage, MADV_HUGEPAGE);
}

void Discard(void* p, size_t n) noexcept {
  if (n < kDiscardBlock) return;
  AdviseInterior(p, n, static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), MADV_DONTNEED);
}

void NoteLargeUse() { Trimmer().Note(); }

size_t IdleTrims() { return Trimmer().trims(); }

}  // namespace tv::bigbuf
