// Hot paths of the metrics registry: updates from many threads and one CollectMetrics answer.
#include <benchmark/benchmark.h>

#include <string>

#include "sdk/metrics/registry.h"
#include "sdk/metrics/text_format.h"

namespace tv::metrics {
namespace {

// The first three benchmarks time one update per iteration, run with 1 to 8 threads; the last
// fills a registry and times its rendering as text. The library calls a benchmark function once
// per thread, so each updated metric is a function-local static: the threads then contend for one
// object, created once. The last benchmark keeps its registry local and fills it before the loop,
// so registration is not timed.
void BM_CounterInc(benchmark::State& state) {
  static auto counter = NewCounter({.name = "bench_total", .help = "h"});
  for (auto _ : state) counter->Inc();
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 8);

void BM_CounterVecWithLabelValuesInc(benchmark::State& state) {
  static auto vec = NewCounterVec({.name = "bench_request_total", .help = "h"},
                                  {"endpoint", "status", "status_source"});
  // Values match the label names by position, here endpoint "queryData", status "ok" and
  // status_source "plugin". The child lookup is repeated in each iteration, so it is part of the
  // measured cost.
  for (auto _ : state) vec->WithLabelValues({"queryData", "ok", "plugin"}).Inc();
}
BENCHMARK(BM_CounterVecWithLabelValuesInc)->ThreadRange(1, 8);

void BM_HistogramObserve(benchmark::State& state) {
  static auto h = NewHistogram({.name = "bench_seconds", .help = "h"});
  // Local to each thread, so only the histogram is shared. The value climbs from 0 to about 12 in
  // steps of 0.001, then restarts, roughly 12,000 observations per sweep instead of one repeated
  // value.
  double v = 0;
  for (auto _ : state) {
    h->Observe(v);
    v += 0.001;
    if (v > 12) v = 0;
  }
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 8);

// 200 families: 100 counter vectors with 5 children, 50 gauges, 50 histogram vectors with 3.
void BM_GatherAndWrite200Families(benchmark::State& state) {
  Registry r;
  for (int i = 0; i < 100; i++) {
    auto v = NewCounterVec({.name = "c" + std::to_string(i) + "_total", .help = "counter help"},
                           {"endpoint", "status"});
    r.MustRegister(v);
    // The children get 0, 7, 14, 21 and 28; the first exists although nothing is added to it.
    for (int j = 0; j < 5; j++) v->WithLabelValues({"ep" + std::to_string(j), "ok"}).Add(j * 7);
  }
  for (int i = 0; i < 50; i++) {
    auto g = NewGauge({.name = "g" + std::to_string(i), .help = "gauge help"});
    r.MustRegister(g);
    g->Set(i * 1.5);
  }
  for (int i = 0; i < 50; i++) {
    auto h = NewHistogramVec({.name = "h" + std::to_string(i), .help = "histogram help"},
                             {"datasource_type"});
    r.MustRegister(h);
    for (int j = 0; j < 3; j++) h->WithLabelValues({"t" + std::to_string(j)}).Observe(0.3 * j);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = GatherText(r);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // The size of the last text rendered, not a sum over iterations.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GatherAndWrite200Families);

}  // namespace
}  // namespace tv::metrics

BENCHMARK_MAIN();
