/*
 * Checks counters, gauges, histograms and their labelled vectors, the registry that accepts or
 * refuses them, and the text made from what it gathers. The usual path is to build a collector,
 * register it, update it, then gather and compare either families or the exact text. Apart from
 * the process test, a test that needs a registry makes its own, so names can repeat between tests
 * without clashing. Register returns an error that tests true on failure, which is why a
 * successful call sits inside ASSERT_FALSE. The concurrency test updates shared collectors from
 * several threads while another one gathers.
 */
#include "sdk/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "absl/time/clock.h"
#include "sdk/metrics/process.h"
#include "sdk/metrics/registry.h"
#include "sdk/metrics/text_format.h"

namespace tv::metrics {
namespace {

using ::testing::HasSubstr;

// EXPECT_TRUE doesn't leave the function on failure, so the result is tested again before it is
// read. A failed gather returns an empty text, and the comparison in the caller then fails as
// well.
std::string Text(const Registry& r) {
  auto t = GatherText(r);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  return t.ok() ? *t : "";
}

TEST(CounterTest, AddsWholeAndFractionalAmountsAndNeverDecreases) {
  auto c = NewCounter({.name = "c_total", .help = "h"});
  c->Inc();
  c->Add(2);
  c->Add(0.5);
  c->Add(-10);  // ignored
  // 1 + 2 + 0.5 = 3.5, with the negative amount leaving no trace.
  EXPECT_DOUBLE_EQ(c->Value(), 3.5);
}

TEST(GaugeTest, GoesUpAndDown) {
  auto g = NewGauge({.name = "g", .help = "h"});
  g->Set(10);
  g->Inc();
  g->Dec();
  g->Dec();
  g->Add(0.25);
  g->Sub(2);
  // 10 + 1 - 1 - 1 + 0.25 - 2 = 7.25, which binary floating point holds exactly.
  EXPECT_DOUBLE_EQ(g->Value(), 7.25);
  g->SetToCurrentTime();
  // The clock is read a second time here, so the check allows a few seconds between the two
  // readings.
  EXPECT_NEAR(g->Value(), absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch()), 5);
}

TEST(HistogramTest, CountsIntoCumulativeBucketsWithBoundsInclusive) {
  auto h = NewHistogram({.name = "h", .help = "h", .buckets = {1, 2, 5}});
  // 1.0 and 2.0 lie exactly on a bound, 7 lies above the last one, and NaN compares false with
  // every bound.
  for (double v : {0.5, 1.0, 1.5, 2.0, 7.0, double(NAN)}) h->Observe(v);
  Metric m = h->Snapshot();
  ASSERT_EQ(m.buckets.size(), 3u);
  EXPECT_EQ(m.buckets[0].cumulative_count, 2u);  // 0.5, 1 (le is inclusive)
  EXPECT_EQ(m.buckets[1].cumulative_count, 4u);  // + 1.5, 2
  // Nothing lies between 2 and 5, so the cumulative count stays at 4 and doesn't drop to 0.
  EXPECT_EQ(m.buckets[2].cumulative_count, 4u);
  EXPECT_EQ(m.sample_count, 6u);  // 7 and NaN only in +Inf
  // A single NaN observation turns the sum into NaN, while the counts remain usable.
  EXPECT_TRUE(std::isnan(m.sample_sum));
}

TEST(HistogramTest, BucketLayouts) {
  EXPECT_THAT(DefBuckets(), ::testing::ElementsAre(0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                   2.5, 5, 10));
  // The arguments are start, factor and count, so the last of the 27 bounds is 128 x 2^26 =
  // 8589934592.
  auto exp = ExponentialBuckets(128, 2, 27);
  ASSERT_EQ(exp.size(), 27u);
  EXPECT_EQ(exp.front(), 128);
  EXPECT_EQ(exp.back(), 8589934592.0);  // 8 GiB
  EXPECT_THAT(ExponentialBuckets(1, 10, 4), ::testing::ElementsAre(1, 10, 100, 1000));
  // The arguments are start, width and count: 1, then 1.5, then 2.
  EXPECT_THAT(LinearBuckets(1, 0.5, 3), ::testing::ElementsAre(1, 1.5, 2));

  // Empty buckets mean the defaults, unless the histogram is native only.
  EXPECT_EQ(NewHistogram({.name = "a", .help = "h"})->layout().upper_bounds, DefBuckets());
  // Setting a native bucket factor without listing buckets is what makes a histogram native only,
  // so no default bounds are added.
  auto native = NewHistogram({.name = "b",
                              .help = "h",
                              .native_histogram_bucket_factor = 1.1,
                              .native_histogram_max_bucket_number = 100,
                              .native_histogram_min_reset_duration = absl::Hours(1)});
  EXPECT_TRUE(native->layout().upper_bounds.empty());
  EXPECT_EQ(native->layout().native_histogram_bucket_factor, 1.1);
  EXPECT_EQ(native->layout().native_histogram_max_bucket_number, 100u);
  EXPECT_EQ(native->layout().native_histogram_min_reset_duration, absl::Hours(1));
  // A trailing +Inf is implied.
  EXPECT_THAT(NewHistogram({.name = "c", .help = "h", .buckets = {1, INFINITY}})->layout().upper_bounds,
              ::testing::ElementsAre(1));
}

TEST(HistogramTest, ExpositionShowsClassicBucketsOnly) {
  Registry r;
  // Sets both classic buckets and native options. Only the classic buckets appear in the text, but
  // the native settings must not disturb them. Namespace and name are joined with an underscore.
  auto h = NewHistogramVec({.namespace_name = "plugins",
                            .name = "sql_response_rows",
                            .help = "Number of rows",
                            .buckets = {1, 10, 1000000},
                            .native_histogram_bucket_factor = 1.1,
                            .native_histogram_max_bucket_number = 100,
                            .native_histogram_min_reset_duration = absl::Hours(1)},
                           {"datasource_type"});
  ASSERT_FALSE(r.Register(h));
  // 5 is above the bound 1 and counts from le 10 upward. The next value, 2e6, is above the last
  // bound of 1000000 and counts only in +Inf, so the buckets read 0, 1, 1, 2 and the sum is
  // 2000005.
  h->WithLabelValues({"athena"}).Observe(5);
  h->WithLabelValues({"athena"}).Observe(2e6);
  EXPECT_EQ(Text(r),
                "# HELP plugins_sql_response_rows Number of rows\n"
                "# TYPE plugins_sql_response_rows histogram\n"
                "plugins_sql_response_rows_bucket{datasource_type=\"athena\",le=\"1\"} 0\n"
                "plugins_sql_response_rows_bucket{datasource_type=\"athena\",le=\"10\"} 1\n"
                "plugins_sql_response_rows_bucket{datasource_type=\"athena\",le=\"1e+06\"} 1\n"
                "plugins_sql_response_rows_bucket{datasource_type=\"athena\",le=\"+Inf\"} 2\n"
                "plugins_sql_response_rows_sum{datasource_type=\"athena\"} 2.000005e+06\n"
                "plugins_sql_response_rows_count{datasource_type=\"athena\"} 2\n");
}

// Bounds and sample values in the text depend on this number format. 100000 is written in full
// while 1e6 switches to an exponent, which has a sign and at least two digits. Negative zero loses
// its sign.
TEST(TextFormatTest, NumberText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {-0.0, "0"},         {1, "1"},          {-1, "-1"},
      {0.005, "0.005"},   {2.5, "2.5"},        {100000, "100000"}, {1e6, "1e+06"},
      {1234567, "1.234567e+06"}, {1.5e-5, "1.5e-05"}, {8589934592.0, "8.589934592e+09"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"},      {-3.25, "-3.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
}

TEST(TextFormatTest, EscapesHelpAndLabelValuesAndSortsLabels) {
  Registry r;
  // Help text has its backslash and line break escaped but keeps its quotes, while label values
  // have quotes escaped too.
  auto c = NewCounterVec({.name = "esc_total",
                          .help = "back\\slash \"quoted\"\nnext",
                          .const_labels = {{"zone", "z"}}},
                         {"path", "a"});
  ASSERT_FALSE(r.Register(c));
  // Values follow the declared order, path and then a. The text sorts by label name instead and
  // places the constant label zone among the others.
  c->WithLabelValues({"x\"y\\z\nw", "1"}).Add(2.5);
  EXPECT_EQ(Text(r),
            "# HELP esc_total back\\\\slash \"quoted\"\\nnext\n"
            "# TYPE esc_total counter\n"
            "esc_total{a=\"1\",path=\"x\\\"y\\\\z\\nw\",zone=\"z\"} 2.5\n");

  std::string out;
  // A family without a name and one without metrics are both refused, and neither may leave a
  // partly written header in the output.
  EXPECT_TRUE(WriteTextFamily(MetricFamily{.name = "", .help = "", .type = MetricType::kGauge,
                                           .metrics = {Metric{}}},
                              out));
  EXPECT_TRUE(WriteTextFamily(MetricFamily{.name = "x", .help = "", .type = MetricType::kGauge},
                              out));
  EXPECT_EQ(out, "");
  // An empty help still gets its HELP line, which ends in a space. A default Metric has the value
  // 0 and no labels, so no braces are written.
  ASSERT_FALSE(WriteTextFamily(
      MetricFamily{.name = "g", .help = "", .type = MetricType::kGauge, .metrics = {Metric{}}},
      out));
  EXPECT_EQ(out, "# HELP g \n# TYPE g gauge\ng 0\n");
}

TEST(RegistryTest, RefusesInvalidDefinitions) {
  struct Case {
    const char* name;
    // Building a collector from a bad definition doesn't fail by itself. The fault is reported by
    // Register, which is why the table can hold finished collectors.
    std::shared_ptr<Collector> c;
    const char* want;
  } cases[] = {
      {"bad metric name", NewCounter({.name = "1abc", .help = "h"}),
       "\"1abc\" is not a valid metric name"},
      {"empty name", NewCounter({.namespace_name = "ns", .help = "h"}),
       "\"\" is not a valid metric name"},
      {"bad label name", NewCounterVec({.name = "a", .help = "h"}, {"bad-label"}),
       "\"bad-label\" is not a valid label name for metric \"a\""},
      {"reserved label name", NewGaugeVec({.name = "a", .help = "h"}, {"__x"}),
       "\"__x\" is not a valid label name"},
      {"duplicate labels",
       NewCounterVec({.name = "a", .help = "h", .const_labels = {{"l", "v"}}}, {"l"}),
       "duplicate label names in constant and variable labels for metric \"a\""},
      {"const label value not UTF-8",
       NewGauge({.name = "a", .help = "h", .const_labels = {{"l", "\xff"}}}),
       "label value \"\\xff\" is not valid UTF-8"},
      {"le on histogram", NewHistogramVec({.name = "a", .help = "h"}, {"le"}),
       "\"le\" is not allowed as label name in histograms"},
      {"buckets not increasing", NewHistogram({.name = "a", .help = "h", .buckets = {1, 3, 2}}),
       "histogram buckets must be in increasing order: 3 >= 2"},
      {"null", nullptr, "cannot register a null collector"},
  };
  for (const auto& c : cases) {
    // A new registry for each case keeps the name "a", which many cases share, from causing a
    // duplicate error in place of the expected one.
    Registry r;
    Error err = r.Register(c.c);
    ASSERT_TRUE(err) << c.name;
    // A substring is enough, so the message may carry further context around it.
    EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.name;
  }
}

TEST(RegistryTest, DuplicatesAndInconsistentDefinitions) {
  Registry r;
  // Namespace, subsystem and name join with underscores into the same full name that the later
  // collectors give in one piece, so the two spellings describe one metric.
  auto first = NewCounterVec({.namespace_name = "tavolin",
                              .subsystem = "plugin",
                              .name = "request_total",
                              .help = "The total amount of plugin requests"},
                             {"endpoint", "status", "status_source"});
  ASSERT_FALSE(r.Register(first));

  // The same definition again: AlreadyRegistered carrying the existing collector.
  auto again = NewCounterVec({.name = "tavolin_plugin_request_total",
                              .help = "The total amount of plugin requests"},
                             {"endpoint", "status", "status_source"});
  Error err = r.Register(again);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "duplicate metrics collector registration attempted");
  const auto* are = As<AlreadyRegisteredError>(err);
  ASSERT_NE(are, nullptr);
  // Both collectors are compared by pointer: the error must hand back the object already
  // registered, not an equal copy.
  EXPECT_EQ(are->existing, first);
  EXPECT_EQ(are->new_collector, again);
  // Returns the collector registered first, not the one passed in. Callers must update the
  // returned one, because the other is not gathered.
  auto reused = r.RegisterOrReuse(again);
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(*reused, first);
  // Reuse of another kind under the same name is refused.
  auto as_gauge = r.RegisterOrReuse(NewGaugeVec(
      {.name = "tavolin_plugin_request_total", .help = "The total amount of plugin requests"},
      {"endpoint", "status", "status_source"}));
  EXPECT_FALSE(as_gauge.ok());

  struct Case {
    const char* name;
    std::shared_ptr<Collector> c;
    const char* want;
  } cases[] = {
      {"other labels",
       NewCounterVec({.name = "tavolin_plugin_request_total",
                      .help = "The total amount of plugin requests"},
                     {"endpoint"}),
       "has different label names or a different help string"},
      {"other help",
       NewCounterVec({.name = "tavolin_plugin_request_total", .help = "other"},
                     {"endpoint", "status", "status_source"}),
       "has different label names or a different help string"},
  };
  // Each of these shares the name but differs in labels or help. The error must not be of the
  // AlreadyRegistered type, or a caller could go on to reuse a collector with other dimensions.
  for (const auto& c : cases) {
    Error e = r.Register(c.c);
    ASSERT_TRUE(e) << c.name;
    EXPECT_THAT(e.Text(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(As<AlreadyRegisteredError>(e), nullptr) << c.name;
  }

  // Same name, same dimensions, other constant label values: a separate series set.
  ASSERT_FALSE(r.Register(NewGauge({.name = "g", .help = "h", .const_labels = {{"a", "1"}}})));
  ASSERT_FALSE(r.Register(NewGauge({.name = "g", .help = "h", .const_labels = {{"a", "2"}}})));
  // A collector describing one known and one new descriptor is refused.
  struct Pair : Collector {
    // The first descriptor matches the gauge g with a = 1 registered just before, and the second
    // is new. One clash is enough to refuse the whole collector.
    std::vector<std::shared_ptr<const Desc>> Describe() const override {
      return {std::make_shared<const Desc>("g", "h", std::vector<std::string>{},
                                           Labels{{"a", "1"}}),
              std::make_shared<const Desc>("g2", "h", std::vector<std::string>{}, Labels{})};
    }
    // Reports nothing, since the test is about registration only.
    void Collect(std::vector<Sample>&) const override {}
  };
  EXPECT_THAT(r.Register(std::make_shared<Pair>()).Text(),
              HasSubstr("already exists with the same fully-qualified name and const label values"));

  // Unregister frees the name for another definition.
  EXPECT_TRUE(r.Unregister(first));
  EXPECT_FALSE(r.Unregister(first));
  // This definition has no labels and another help text, so it would have been refused while the
  // first one was still registered.
  EXPECT_FALSE(r.Register(NewCounter({.name = "tavolin_plugin_request_total", .help = "x"})));
}

TEST(VecTest, LabelValuesByPositionAndByMap) {
  Registry r;
  // The labels are declared in the order b, a, so the values 1, 2 mean b = 1 and a = 2, the same
  // child that the map form names further down.
  auto v = NewGaugeVec({.name = "plugins_active_instances", .help = "h"}, {"b", "a"});
  ASSERT_FALSE(r.Register(v));
  v->WithLabelValues({"1", "2"}).Set(3);
  v->With({{"a", "2"}, {"b", "1"}}).Inc();  // the same child
  // Passes the values as a vector of strings, where the calls above use a braced list.
  std::vector<std::string> vals = {"0", "9"};
  v->WithLabelValues(vals).Set(1);
  EXPECT_EQ(Text(r),
            "# HELP plugins_active_instances h\n"
            "# TYPE plugins_active_instances gauge\n"
            "plugins_active_instances{a=\"2\",b=\"1\"} 4\n"
            "plugins_active_instances{a=\"9\",b=\"0\"} 1\n");
  // The result tells whether the child existed, so deleting it a second time gives false.
  EXPECT_TRUE(v->DeleteLabelValues({"0", "9"}));
  EXPECT_FALSE(v->DeleteLabelValues({"0", "9"}));
  // Removes the children but leaves the vector registered.
  v->Reset();
  auto fams = r.Gather();
  ASSERT_TRUE(fams.ok());
  EXPECT_TRUE(fams->empty());  // a vector without children is left out
}

TEST(VecTest, RejectedLabelValuesNeverCrashAndAreNotReported) {
  Registry r;
  auto v = NewCounterVec({.name = "req_total", .help = "h"}, {"a", "b"});
  ASSERT_FALSE(r.Register(v));
  struct Case {
    // The views point at string literals, which live for the whole program, so they stay valid
    // after the table is built.
    std::vector<std::string_view> values;
    const char* want;
  } cases[] = {
      {{"only one"}, "inconsistent label cardinality: expected 2 label values but got 1"},
      {{"a", "b", "c"}, "expected 2 label values but got 3"},
      {{"ok", "\xc3("}, "label value \"\\xc3(\" is not valid UTF-8"},
  };
  // The Get form reports the error. The With form still has to return something that can be
  // incremented, so that a wrong label can't stop the caller; in the last case the byte c3 opens a
  // two-byte sequence that the bracket doesn't complete.
  for (const auto& c : cases) {
    auto got = v->GetMetricWithLabelValues(c.values);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
    v->WithLabelValues(c.values).Inc();  // detached child
  }
  // The map has the right number of entries but the wrong key, so the check must look up names and
  // not only compare sizes.
  auto by_map = v->GetMetricWith({{"a", "1"}, {"c", "2"}});
  ASSERT_FALSE(by_map.ok());
  EXPECT_EQ(by_map.error().Text(), "label name \"b\" missing in label map");
  v->With({{"a", "1"}}).Inc();
  auto fams = r.Gather();
  ASSERT_TRUE(fams.ok());
  // None of the increments on rejected labels may reach the registry, and the rejected calls must
  // not have created children either.
  EXPECT_TRUE(fams->empty());
}

TEST(GatherTest, SortsFamiliesByNameAndSamplesByLabelValues) {
  Registry r;
  auto b = NewCounterVec({.name = "b_total", .help = "h"}, {"x", "y"});
  auto a = NewGauge({.name = "a", .help = "h"});
  // Registered in reverse order, so the family order seen later can't come from registration.
  r.MustRegister({b, a});
  for (auto [x, y] : std::vector<std::pair<const char*, const char*>>{
           {"b", "1"}, {"a", "2"}, {"a", "10"}, {"", "z"}}) {
    b->WithLabelValues({x, y}).Inc();
  }
  auto fams = r.Gather();
  ASSERT_TRUE(fams.ok());
  ASSERT_EQ(fams->size(), 2u);
  EXPECT_EQ((*fams)[0].name, "a");
  EXPECT_EQ((*fams)[1].name, "b_total");
  std::vector<std::string> order;
  for (const auto& m : (*fams)[1].metrics) order.push_back(m.labels[0].value + "/" + m.labels[1].value);
  // Values are compared as text and not as numbers, so "10" comes before "2", and the empty value
  // comes first.
  EXPECT_THAT(order, ::testing::ElementsAre("/z", "a/10", "a/2", "b/1"));
}

// A collector that reports whatever samples it is given, described by nothing (unchecked).
struct Raw : Collector {
  std::vector<Sample> samples;
  // Without descriptors there is nothing for Register to compare, so contradictions between the
  // samples can only be found when gathering.
  std::vector<std::shared_ptr<const Desc>> Describe() const override { return {}; }
  void Collect(std::vector<Sample>& out) const override {
    // Appends to the list passed in, which leaves samples already in it alone.
    out.insert(out.end(), samples.begin(), samples.end());
  }
};

TEST(GatherTest, FailsOnInconsistentSamples) {
  // The two descriptors have the same name and labels and differ only in help, so their samples
  // land in one family and contradict each other there.
  auto d = std::make_shared<const Desc>("x", "h", std::vector<std::string>{}, Labels{});
  auto d_other_help = std::make_shared<const Desc>("x", "other", std::vector<std::string>{}, Labels{});
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    const char* want;
  } cases[] = {
      {"type", {{d, MetricType::kGauge, {}}, {d, MetricType::kCounter, {}}},
       "collected metric x {} is a counter but should be a gauge"},
      {"help", {{d, MetricType::kGauge, {}}, {d_other_help, MetricType::kGauge, {}}},
       "has help \"other\" but should have \"h\""},
      {"duplicate", {{d, MetricType::kGauge, {}}, {d, MetricType::kGauge, {}}},
       "was collected before with the same name and label values"},
  };
  for (auto& c : cases) {
    Registry r;
    auto raw = std::make_shared<Raw>();
    // In each case the first sample sets what the family should be and the second one breaks it.
    raw->samples = c.samples;
    ASSERT_FALSE(r.Register(raw));
    auto got = r.Gather();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want)) << c.name;
    // The text form has to pass the failure on and not return the part that was consistent.
    EXPECT_FALSE(GatherText(r).ok());
  }
}

TEST(ConcurrencyTest, ManyThreadsUpdatingWhileGathering) {
  Registry r;
  auto counter = NewCounter({.name = "c_total", .help = "h"});
  auto vec = NewCounterVec({.name = "v_total", .help = "h"}, {"t"});
  auto gauge = NewGauge({.name = "g", .help = "h"});
  auto hist = NewHistogramVec({.name = "h", .help = "h"}, {"t"});
  r.MustRegister({counter, vec, gauge, hist});
  constexpr int kThreads = 8;
  constexpr int kIters = 20000;
  std::atomic<bool> done{false};
  std::thread gatherer([&] {
    // Gathers for as long as the updates run. ASSERT_TRUE inside the lambda leaves only the
    // lambda, so a failure ends this thread and the workers go on.
    while (!done.load()) {
      auto t = GatherText(r);
      ASSERT_TRUE(t.ok());
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value, since the loop changes t while the threads start.
    // Everything else is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Eight threads share three labels: 0 and 1 are used by three threads each and 2 by two, so
      // threads compete both for creating a child and for updating it.
      std::string label = std::to_string(t % 3);
      for (int i = 0; i < kIters; i++) {
        counter->Inc();
        counter->Add(0.5);
        vec->WithLabelValues({label}).Inc();
        gauge->Add(1);
        gauge->Sub(0.5);
        hist->WithLabelValues({label}).Observe(0.1);
      }
    });
  }
  // The workers are joined before the flag is set, so gathering overlaps all of their updates. All
  // threads have ended before the totals are read.
  for (auto& th : threads) th.join();
  done = true;
  gatherer.join();
  // 8 x 20000 x 1.5 = 240000. Steps of 1 and 0.5 are exact in binary, so a difference means a lost
  // update and not rounding.
  EXPECT_DOUBLE_EQ(counter->Value(), kThreads * kIters * 1.5);
  EXPECT_DOUBLE_EQ(gauge->Value(), kThreads * kIters * 0.5);
  double vec_total = 0;
  uint64_t hist_count = 0;
  for (const char* l : {"0", "1", "2"}) {
    vec_total += vec->WithLabelValues({l}).Value();
    Metric m = hist->WithLabelValues({l}).Snapshot();
    hist_count += m.sample_count;
    // Bounds are inclusive, so every observation of 0.1 is already counted at this bound.
    EXPECT_EQ(m.buckets[4].cumulative_count, m.sample_count);  // 0.1 is the fifth bound
  }
  // The labels together hold one increment per thread and iteration, 160000 in all.
  EXPECT_EQ(vec_total, kThreads * kIters);
  EXPECT_EQ(hist_count, static_cast<uint64_t>(kThreads * kIters));
}

TEST(ProcessTest, DefaultRegistryReportsProcessMetrics) {
  std::thread idle([] {});  // make sure the process has more than one thread at some point
  idle.join();
  auto fams = DefaultRegistry().Gather();
  ASSERT_TRUE(fams.ok()) << fams.error().Text();
  // The map stores pointers into the gathered families, so the gather result must stay alive and
  // unchanged while the map is used.
  std::map<std::string, const MetricFamily*> by;
  for (const auto& f : *fams) by[f.name] = &f;
  for (const char* n : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                        "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                        "process_start_time_seconds", "process_threads"}) {
    // Looking up a missing name with the index operator would insert a null pointer, so presence
    // is asserted before the name is used that way.
    ASSERT_TRUE(by.count(n)) << n;
    ASSERT_EQ(by[n]->metrics.size(), 1u) << n;
  }
  EXPECT_EQ(by["process_cpu_seconds_total"]->type, MetricType::kCounter);
  EXPECT_EQ(by["process_threads"]->help, "Number of OS threads in the process.");
  EXPECT_GE(by["process_threads"]->metrics[0].value, 1);
  // More than 1 MiB, a low bar that proves the value is in bytes and not in pages or kilobytes.
  EXPECT_GT(by["process_resident_memory_bytes"]->metrics[0].value, 1 << 20);
  // Resident memory is the part of the address space held in RAM, so it can't be the larger of the
  // two.
  EXPECT_GE(by["process_virtual_memory_bytes"]->metrics[0].value,
            by["process_resident_memory_bytes"]->metrics[0].value);
  // Assumes standard input, output and error are open, as they are in an ordinary test run.
  EXPECT_GE(by["process_open_fds"]->metrics[0].value, 3);
  EXPECT_GE(by["process_max_fds"]->metrics[0].value, by["process_open_fds"]->metrics[0].value);
  double now = absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch());
  // Holds only if the test binary started less than ten minutes ago. It also shows that the start
  // time is given in seconds since the epoch and not since boot.
  EXPECT_NEAR(by["process_start_time_seconds"]->metrics[0].value, now, 600);
  // Registered once: a second process collector is the same registration.
  Error err = DefaultRegistry().Register(NewProcessCollector());
  EXPECT_NE(As<AlreadyRegisteredError>(err), nullptr);
}

}  // namespace
}  // namespace tv::metrics
