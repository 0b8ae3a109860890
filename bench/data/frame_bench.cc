// Encoding a 1,000,000-row frame (int64, float64, nullable ~12-byte string, time), in a process
// configured as the plugin is at start (core/bigbuf.h: large blocks reused, huge pages advised):
//   BM_MarshalArrow       the Arrow IPC file, into a new string each time (as a response does);
//   BM_Memcpy/warm        floor: a memcpy of as many bytes into one buffer reused every time;
//   BM_Memcpy/fresh       floor: the same into a fresh mapping (every 4 KiB page faulted in);
//   BM_Memcpy/fresh_huge  floor: the same into a fresh mapping advised for huge pages.
//   Budget: Arrow at most 2x the fresh huge-page floor. bench/data/run.sh prints all ratios.
//   BM_FrameToJSON        throughput of the JSON encoding; budget: at least 200 MB/s.
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
#include "core/bigbuf.h"
#include "sdk/data/arrow.h"
#include "sdk/data/frame_json.h"

namespace tv::data {
namespace {

constexpr size_t kRows = 1'000'000;

const Frame& BenchFrame() {
  static const Frame* frame = [] {
    auto* f = new Frame("bench");
    f->ref_id = "A";
    auto ints = std::make_unique<Int64Vector>();
    auto floats = std::make_unique<Float64Vector>();
    auto texts = std::make_unique<NullableStringVector>();
    auto times = std::make_unique<TimeVector>();
    ints->Grow(kRows);
    floats->Grow(kRows);
    texts->Grow(kRows);
    times->Grow(kRows);
    const absl::Time t0 = absl::FromUnixSeconds(1'700'000'000);
    for (size_t i = 0; i < kRows; ++i) {
      ints->AppendValue(static_cast<int64_t>(i * 7919));
      floats->AppendValue(static_cast<double>(i) * 0.25 + 0.1);
      if (i % 10 == 0) {
        texts->AppendNull();
      } else {
        texts->AppendValue("host-" + std::to_string(100000 + i % 900000) + "-a");
      }
      times->AppendValue(Time(t0 + absl::Milliseconds(static_cast<int64_t>(i) * 250)));
    }
    f->fields.push_back(std::make_unique<Field>(std::move(ints), "count"));
    f->fields.push_back(std::make_unique<Field>(std::move(floats), "value"));
    f->fields.push_back(std::make_unique<Field>(std::move(texts), "host"));
    f->fields.push_back(std::make_unique<Field>(std::move(times), "time"));
    return f;
  }();
  return *frame;
}

size_t ArrowSize() {
  static const size_t n = MarshalArrow(BenchFrame())->size();
  return n;
}

void BM_MarshalArrow(benchmark::State& state) {
  const Frame& f = BenchFrame();
  for (auto _ : state) {
    auto r = MarshalArrow(f);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ArrowSize()));
}
BENCHMARK(BM_MarshalArrow)->Unit(benchmark::kMillisecond);

enum Floor { kWarm, kFresh, kFreshHuge };

// Copies the Arrow file's byte count from a source of that size into a destination that is warm
// (one buffer reused), or a fresh anonymous mapping (with or without huge pages) each time.
void BM_Memcpy(benchmark::State& state) {
  const size_t n = ArrowSize();
  const auto floor = static_cast<Floor>(state.range(0));
  std::string src(n, 'x');
  std::string warm(n, '\0');
  for (auto _ : state) {
    char* dst = warm.data();
    size_t mapped = 0;
    if (floor != kWarm) {
      // Room to align the destination to 2 MiB, as a huge-page allocator would.
      mapped = n + (size_t{2} << 20);
      void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        break;
      }
      auto a =
          (reinterpret_cast<uintptr_t>(m) + (uintptr_t{2} << 20) - 1) & ~((uintptr_t{2} << 20) - 1);
      dst = reinterpret_cast<char*>(a);
      if (floor == kFreshHuge) madvise(m, mapped, MADV_HUGEPAGE);
      std::memcpy(dst, src.data(), n);
      benchmark::DoNotOptimize(dst);
      benchmark::ClobberMemory();
      munmap(m, mapped);
    } else {
      std::memcpy(dst, src.data(), n);
      benchmark::DoNotOptimize(dst);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetLabel(floor == kWarm ? "warm" : floor == kFresh ? "fresh" : "fresh_huge");
}
BENCHMARK(BM_Memcpy)->Arg(kWarm)->Arg(kFresh)->Arg(kFreshHuge)->Unit(benchmark::kMillisecond);

void BM_FrameToJSON(benchmark::State& state) {
  const Frame& f = BenchFrame();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = FrameToJSON(f, IncludeAll);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    bytes = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FrameToJSON)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tv::data

int main(int argc, char** argv) {
  tv::bigbuf::ConfigureProcess();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
