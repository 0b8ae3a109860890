// Encoding a 1,000,000-row frame (int64, float64, nullable ~12-byte string, time):
//   BM_MarshalArrow     vs BM_MemcpyArrowSize (a memcpy of as many bytes as the Arrow file);
//                       budget: Arrow at most 4x the memcpy.
//   BM_FrameToJSON      throughput of the JSON encoding; budget: at least 150 MB/s.
#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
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

// Copies the Arrow file's byte count from a source the size of the frame's column data into a
// fresh buffer each time, as the encoder must.
void BM_MemcpyArrowSize(benchmark::State& state) {
  const size_t n = ArrowSize();
  std::string src(n, 'x');
  for (auto _ : state) {
    std::string dst;
    dst.resize(n);
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MemcpyArrowSize)->Unit(benchmark::kMillisecond);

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

BENCHMARK_MAIN();
