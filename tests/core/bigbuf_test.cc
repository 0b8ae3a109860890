// Large blocks: reused after a free instead of mapped afresh, advised for huge pages, and the
// vector allocator over them.
#include "core/bigbuf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tv::bigbuf {
namespace {

bool HugePagesOffered() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !s.empty() && s.find("[never]") == std::string::npos;
}

TEST(BigBuf, AdviseHugeTakesTheAlignedInteriorOnly) {
  const size_t len = size_t{8} << 20;
  void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* p = static_cast<char*>(m);
  EXPECT_FALSE(AdviseHuge(p, kLargeBlock - 1)) << "below one huge page";
  // A block of one huge page that starts 4 KiB past a 2 MiB boundary holds no whole one.
  const auto base = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (base + kLargeBlock - 1) & ~(uintptr_t{kLargeBlock} - 1);
  char* off = reinterpret_cast<char*>(aligned) + 4096;
  EXPECT_FALSE(AdviseHuge(off, kLargeBlock)) << "no whole aligned huge page inside";
  if (HugePagesOffered()) {
    EXPECT_TRUE(AdviseHuge(off, 2 * kLargeBlock));
  }
  munmap(m, len);
}

TEST(BigBuf, FreedLargeBlocksAreReusedOnceConfigured) {
  if (!ConfigureProcess()) GTEST_SKIP() << "the allocator refuses the settings (sanitizer)";
  // A 64 MiB block by default is a mapping of its own, unmapped on free; configured, it comes
  // from the heap and the next block of that size is the same memory.
  const size_t n = size_t{64} << 20;
  std::vector<char*> seen;
  for (int i = 0; i < 3; ++i) {
    std::vector<char, Allocator<char>> v(n, 'x');
    seen.push_back(v.data());
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
}

// The number of resident pages of [p, p+n), page-aligned inward.
size_t ResidentPages(const char* p, size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(uintptr_t{page} - 1);
  const auto last = (reinterpret_cast<uintptr_t>(p) + n) & ~(uintptr_t{page} - 1);
  std::vector<unsigned char> in((last - first) / page);
  if (mincore(reinterpret_cast<void*>(first), last - first, in.data()) != 0) return SIZE_MAX;
  size_t count = 0;
  for (unsigned char c : in) count += c & 1;
  return count;
}

TEST(BigBuf, DiscardHandsBackTheWholePagesOfALargeEnoughBlockOnly) {
  const size_t n = size_t{8} << 20;
  std::vector<char, Allocator<char>> big(n, 'x');
  std::vector<char> small(kDiscardBlock - 1, 'y');
  Discard(small.data(), small.size());
  EXPECT_EQ(small.back(), 'y') << "a block below kDiscardBlock is left alone";
  ASSERT_GT(ResidentPages(big.data(), n), 0u);
  Discard(big.data() + 100, n - 200);
  EXPECT_EQ(ResidentPages(big.data() + 4096, n - 8192), 0u);
  // The partial pages at both ends keep their bytes; the rest reads as zeros.
  EXPECT_EQ(big[99], 'x');
  EXPECT_EQ(big[n - 100], 'x');
  EXPECT_EQ(big[n / 2], '\0');
}

TEST(BigBuf, AllocatorRoundTrips) {
  std::vector<int64_t, Allocator<int64_t>> v;
  for (int64_t i = 0; i < 1'000'000; ++i) v.push_back(i);
  int64_t sum = 0;
  for (int64_t x : v) sum += x;
  EXPECT_EQ(sum, int64_t{999'999} * 1'000'000 / 2);
  std::vector<int64_t, Allocator<int64_t>> copy = v;
  EXPECT_EQ(copy, v);
  EXPECT_THROW(v.get_allocator().allocate(static_cast<size_t>(-1) / 4), std::bad_array_new_length);
}

}  // namespace
}  // namespace tv::bigbuf
