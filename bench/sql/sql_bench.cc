// Rows to frames against a hand-written copy loop over the same in-memory driver, and long-to-wide
// reshaping at two sizes. run.sh prints the ratios against their budgets.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "memdriver.h"
#include "sdk/data/sqlutil/frame_from_rows.h"
#include "sdk/data/timeseries.h"
#include "sql/sql.h"

namespace {

using tv::sql::ScanType;
using tv::sql::Value;

// Both row benchmarks rely on this one count: the generator produces it, the buffers are sized by
// it, and a run that yields any other number is reported as an error. BM_LongToWide takes its size
// from Arg instead.
constexpr size_t kRows = 1000000;

// One result set of n rows: int64, float64, text and time, each nullable; every 16th value of
// the float column is NULL.
std::shared_ptr<tv::sql::DB> RowsDB() {
  // The static local is built on the first call and then shared, so the driver name is registered
  // once per process however often the benchmark functions are entered.
  static std::shared_ptr<tv::sql::DB> db = [] {
    auto driver = tv::sql::testing::RegisterMemDriver("bench-mem");
    tv::sql::testing::MemScript script;
    tv::sql::testing::MemResultSet rs;
    rs.columns = {{"id", "bigint", true, true, ScanType::kNullInt64},
                  {"value", "double", true, true, ScanType::kNullFloat64},
                  {"host", "varchar", true, true, ScanType::kNullString},
                  {"time", "timestamp", true, true, ScanType::kNullTime}};
    rs.generated_rows = kRows;
    // Static storage lets the generator lambda use the names without capturing them, and keeps
    // them alive for as long as the driver may call it. Formatting the 100 strings here also keeps
    // that cost out of row generation.
    static const std::vector<std::string> hosts = [] {
      std::vector<std::string> h;
      for (int i = 0; i < 100; ++i) h.push_back("host-" + std::to_string(i));
      return h;
    }();
    rs.generator = [](size_t i, std::vector<Value>& dest) {
      dest[0] = static_cast<int64_t>(i);
      // Rows 0, 16, 32 and so on are NULL, 62,500 in a million; row 17 holds 8.5.
      if (i % 16 == 0) {
        dest[1] = Value();
      } else {
        dest[1] = static_cast<double>(i) * 0.5;
      }
      dest[2] = hosts[i % 100];
      dest[3] = tv::sql::Time(absl::FromUnixSeconds(static_cast<int64_t>(i)));
    };
    script.sets.push_back(rs);
    driver->SetScript("", script);
    return *tv::sql::Open("bench-mem", "");
  }();
  return db;
}

void BM_FrameFromRows(benchmark::State& state) {
  auto db = RowsDB();
  for (auto _ : state) {
    auto rows = db->Query("q").value();
    // The kRows capacity matches the reserve calls in BM_HandLoop, so neither side is charged for
    // growing its buffers.
    auto r = tv::sqlutil::FrameFromRowsWithCapacity(*rows, -1, kRows, {});
    if (r.err || r.frame->Rows() != kRows) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(r.frame.get());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The baseline: the same rows scanned into the same wrappers and copied into typed vectors.
void BM_HandLoop(benchmark::State& state) {
  auto db = RowsDB();
  for (auto _ : state) {
    auto rows = db->Query("q").value();
    std::vector<int64_t> ids;
    std::vector<double> values;
    std::vector<std::string> hosts;
    std::vector<absl::Time> times;
    // One validity byte per row and column; uint8_t avoids the bit packing of std::vector<bool>.
    std::vector<uint8_t> valid[4];
    ids.reserve(kRows);
    values.reserve(kRows);
    hosts.reserve(kRows);
    times.reserve(kRows);
    for (auto& v : valid) v.reserve(kRows);
    // The order follows the column order of RowsDB, and the std::get calls below depend on it. The
    // same four wrappers are reused for each row.
    std::vector<tv::sql::ScanValue> dest = {tv::sql::NullInt64{}, tv::sql::NullFloat64{},
                                            tv::sql::NullString{}, tv::sql::NullTime{}};
    while (rows->Next()) {
      if (rows->Scan(dest)) state.SkipWithError("scan failed");
      auto& a = std::get<tv::sql::NullInt64>(dest[0]);
      auto& b = std::get<tv::sql::NullFloat64>(dest[1]);
      auto& c = std::get<tv::sql::NullString>(dest[2]);
      auto& d = std::get<tv::sql::NullTime>(dest[3]);
      // Values are appended even when NULL, so index i means the same row in each value vector and
      // its validity vector.
      ids.push_back(a.Int64);
      valid[0].push_back(a.Valid);
      values.push_back(b.Float64);
      valid[1].push_back(b.Valid);
      // The move empties only the wrapper's string; Valid is a separate member and can still be
      // read afterwards.
      hosts.push_back(std::move(c.String));
      valid[2].push_back(c.Valid);
      times.push_back(d.Time.instant);
      valid[3].push_back(d.Valid);
    }
    if (ids.size() != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(ids.data());
    benchmark::DoNotOptimize(hosts.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A long frame of n rows: 100 series (host h0..h99) per time, float64 values.
std::unique_ptr<tv::data::Frame> LongFrame(size_t n) {
  std::vector<tv::data::Time> times;
  std::vector<std::string> hosts;
  std::vector<double> values;
  times.reserve(n);
  hosts.reserve(n);
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Integer division gives each block of 100 rows one timestamp, in ascending order: row 250 is
    // second 2, host h50.
    times.emplace_back(absl::FromUnixSeconds(static_cast<int64_t>(i / 100)));
    hosts.push_back("h" + std::to_string(i % 100));
    values.push_back(static_cast<double>(i));
  }
  auto f = std::make_unique<tv::data::Frame>("long");
  f->fields.push_back(tv::data::NewField("time", std::nullopt, times));
  f->fields.push_back(tv::data::NewField("host", std::nullopt, hosts));
  f->fields.push_back(tv::data::NewField("value", std::nullopt, values));
  return f;
}

void BM_LongToWide(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Built before the loop, so only the reshaping is timed.
  auto in = LongFrame(n);
  for (auto _ : state) {
    auto wide = tv::data::LongToWide(*in, tv::data::FillMissing{tv::data::FillModeNull, 0});
    // One time field plus one value field per host makes 101.
    if (!wide.ok() || (*wide)->fields.size() != 101) state.SkipWithError("reshape failed");
    benchmark::DoNotOptimize(wide);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(BM_HandLoop)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FrameFromRows)->Unit(benchmark::kMillisecond)->MinTime(2);
// Doubling the input shows scaling: with linear cost the time doubles and items per second stay
// level.
BENCHMARK(BM_LongToWide)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
