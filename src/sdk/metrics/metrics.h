// Counters, gauges and histograms, plain or as labelled vectors, and the collector interface
// through which a Registry (registry.h) gathers them.
//
// Definitions: every metric has a descriptor (Desc) built from its options: the fully-qualified
// name (namespace, subsystem and name joined with "_"), the help text, constant labels and the
// names of its variable labels. An invalid definition (bad metric or label name, duplicate label
// names, invalid UTF-8, non-increasing histogram buckets, "le" on a histogram) does not fail at
// construction: the descriptor keeps the error and Registry::Register reports it.
//
// Thread safety: every operation on a metric or a vector is safe for concurrent use. Counter and
// gauge updates and histogram observations are lock-free (atomics). A vector looks its children
// up under a shared (reader) lock; only the first use of a label-value combination takes the
// writer lock.
//
// Ownership: metrics are handed out as std::shared_ptr because a registry keeps a reference.
// A child returned by a vector (WithLabelValues, With) is owned by the vector and stays valid for
// the vector's whole life, also after Delete or Reset detach it from the exposition.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"

namespace tv::metrics {

// Label name to label value.
using Labels = std::map<std::string, std::string>;

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

// "counter", "gauge", "histogram", "untyped".
const char* MetricTypeName(MetricType t);

// ---------------------------------------------------------------------------------------------
// Gathered data: what collectors report and what the text exposition writes.

struct LabelPair {
  std::string name{};
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

// One sample set: the labels (sorted by name) and the value of a counter or gauge, or the
// histogram's count, sum and cumulative buckets (without the implicit +Inf bucket, whose count is
// sample_count).
struct Metric {
  std::vector<LabelPair> labels{};
  double value = 0;
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Bucket> buckets{};
};

struct MetricFamily {
  std::string name{};
  std::string help{};
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics{};
};

// ---------------------------------------------------------------------------------------------
// Definitions.

// Options of a counter or gauge.
struct Opts {
  std::string namespace_name{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  Labels const_labels{};
};
using CounterOpts = Opts;
using GaugeOpts = Opts;

// Options of a histogram. Empty buckets mean DefBuckets() unless native buckets are enabled
// (bucket factor above 1), in which case the classic histogram has only the +Inf bucket. A
// trailing +Inf bound is implied and may be left out. The native-histogram settings are part of
// the definition only: the text exposition shows the classic buckets.
struct HistogramOpts {
  std::string namespace_name{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  Labels const_labels{};
  std::vector<double> buckets{};
  double native_histogram_bucket_factor = 0;
  uint32_t native_histogram_max_bucket_number = 0;
  absl::Duration native_histogram_min_reset_duration = absl::ZeroDuration();
};

// "namespace_subsystem_name" leaving out empty parts; empty when name is empty.
std::string BuildFQName(std::string_view namespace_name, std::string_view subsystem,
                        std::string_view name);

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10.
const std::vector<double>& DefBuckets();
// count bounds start, start*factor, start*factor^2, ... Needs count >= 1, start > 0 and
// factor > 1; other arguments are a programming error and end the process with a message.
std::vector<double> ExponentialBuckets(double start, double factor, int count);
// count bounds start, start+width, ... Needs count >= 1 (else ends the process with a message).
std::vector<double> LinearBuckets(double start, double width, int count);

// The immutable descriptor of one metric family member set.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
       const Labels& const_labels);

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<LabelPair>& const_label_pairs() const { return const_label_pairs_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  // Null when the definition is valid.
  const Error& err() const { return err_; }
  // Identity: name and constant label values. Two descriptors with the same id describe the same
  // series set.
  uint64_t id() const { return id_; }
  // Help text plus all label names; must agree between descriptors of one name.
  uint64_t dim_hash() const { return dim_hash_; }
  // A readable form for error messages.
  std::string String() const;

  // Marks the descriptor invalid (used by histograms for bucket and label checks).
  void SetError(Error err) {
    if (!err_) err_ = std::move(err);
  }

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<LabelPair> const_label_pairs_;
  std::vector<std::string> variable_labels_;
  Error err_;
  uint64_t id_ = 0;
  uint64_t dim_hash_ = 0;
};

// One collected sample set with its descriptor and kind.
struct Sample {
  std::shared_ptr<const Desc> desc;
  MetricType type = MetricType::kUntyped;
  Metric metric;
};

// Anything a registry can gather from.
class Collector {
 public:
  virtual ~Collector() = default;
  // The descriptors of everything this collector can report; fixed for its life. A collector
  // that describes nothing is registered unchecked.
  virtual std::vector<std::shared_ptr<const Desc>> Describe() const = 0;
  // Appends the current samples. Must be safe for concurrent use.
  virtual void Collect(std::vector<Sample>& out) const = 0;
};

// ---------------------------------------------------------------------------------------------
// Metrics.

// A value that only goes up.
class Counter final : public Collector {
 public:
  Counter(std::shared_ptr<const Desc> desc, std::vector<LabelPair> labels);

  void Inc() { ints_.fetch_add(1, std::memory_order_relaxed); }
  // Adds v. A negative v would decrease the counter and is ignored.
  void Add(double v);
  double Value() const;

  std::vector<std::shared_ptr<const Desc>> Describe() const override { return {desc_}; }
  void Collect(std::vector<Sample>& out) const override;

 private:
  std::shared_ptr<const Desc> desc_;
  std::vector<LabelPair> labels_;
  std::atomic<uint64_t> ints_{0};
  std::atomic<uint64_t> float_bits_{0};
};

// A value that can go up and down.
class Gauge final : public Collector {
 public:
  Gauge(std::shared_ptr<const Desc> desc, std::vector<LabelPair> labels);

  void Set(double v);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  void Sub(double v) { Add(-v); }
  // Sets the gauge to the current Unix time in seconds.
  void SetToCurrentTime();
  double Value() const;

  std::vector<std::shared_ptr<const Desc>> Describe() const override { return {desc_}; }
  void Collect(std::vector<Sample>& out) const override;

 private:
  std::shared_ptr<const Desc> desc_;
  std::vector<LabelPair> labels_;
  std::atomic<uint64_t> bits_{0};
};

// The shared, validated bucket layout and native-histogram settings of a histogram definition.
struct HistogramLayout {
  std::vector<double> upper_bounds;  // finite, strictly increasing; +Inf is implicit
  double native_histogram_bucket_factor = 0;
  uint32_t native_histogram_max_bucket_number = 0;
  absl::Duration native_histogram_min_reset_duration = absl::ZeroDuration();
};

// Counts observations into buckets (a value equal to a bound counts into that bound's bucket).
class Histogram final : public Collector {
 public:
  Histogram(std::shared_ptr<const Desc> desc, std::shared_ptr<const HistogramLayout> layout,
            std::vector<LabelPair> labels);

  void Observe(double v);

  const HistogramLayout& layout() const { return *layout_; }
  // The current state as gathered (count, sum, cumulative buckets).
  Metric Snapshot() const;

  std::vector<std::shared_ptr<const Desc>> Describe() const override { return {desc_}; }
  void Collect(std::vector<Sample>& out) const override;

 private:
  std::shared_ptr<const Desc> desc_;
  std::shared_ptr<const HistogramLayout> layout_;
  std::vector<LabelPair> labels_;
  // One count per bound plus the overflow (+Inf) bucket; not cumulative.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<uint64_t> sum_bits_{0};
};

std::shared_ptr<Counter> NewCounter(const CounterOpts& opts);
std::shared_ptr<Gauge> NewGauge(const GaugeOpts& opts);
std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& opts);

// ---------------------------------------------------------------------------------------------
// Vectors: one child per combination of variable label values.

namespace internal {

// The child map shared by all vector kinds. Label values must be valid UTF-8 and match the
// variable labels in number (WithLabelValues) or names (With).
class VecBase : public Collector {
 public:
  VecBase(std::shared_ptr<const Desc> desc);
  ~VecBase() override;

  std::vector<std::shared_ptr<const Desc>> Describe() const override { return {desc_}; }
  void Collect(std::vector<Sample>& out) const override;

  const Desc& desc() const { return *desc_; }
  bool DeleteLabelValues(std::span<const std::string_view> values);
  bool DeleteLabelValues(std::initializer_list<std::string_view> values) {
    return DeleteLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  bool Delete(const Labels& labels);
  // Detaches every child (they stay valid but are no longer reported).
  void Reset();

 protected:
  Result<Collector*> GetOrCreate(std::span<const std::string_view> values);
  Result<Collector*> GetOrCreate(const Labels& labels);
  // The detached child used when label values are rejected, so that callers never crash.
  Collector* Rejected(const Error& err);
  virtual std::unique_ptr<Collector> NewChild(std::vector<LabelPair> labels) const = 0;

  std::shared_ptr<const Desc> desc_;

 private:
  // Builds the child key into key; the caller's buffer keeps its capacity between calls.
  Error Key(std::span<const std::string_view> values, std::string& key) const;
  Result<std::vector<std::string_view>> ValuesFromLabels(const Labels& labels) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Collector>> children_;
  std::vector<std::unique_ptr<Collector>> detached_;
  std::unique_ptr<Collector> rejected_;
  std::atomic<bool> rejection_logged_{false};
};

template <typename M>
class Vec : public VecBase {
 public:
  using VecBase::VecBase;

  // The child for the values given in the order of the variable labels. A wrong number of values
  // or a value that is not valid UTF-8 is logged once per vector and yields a detached child that
  // is never reported; GetMetricWithLabelValues returns the error instead.
  M& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  M& WithLabelValues(std::span<const std::string_view> values) {
    auto r = GetOrCreate(values);
    return *static_cast<M*>(r.ok() ? *r : Rejected(r.error()));
  }
  M& WithLabelValues(const std::vector<std::string>& values) {
    return WithLabelValues(std::vector<std::string_view>(values.begin(), values.end()));
  }
  // The child for a label map naming exactly the variable labels.
  M& With(const Labels& labels) {
    auto r = GetOrCreate(labels);
    return *static_cast<M*>(r.ok() ? *r : Rejected(r.error()));
  }
  Result<M*> GetMetricWithLabelValues(std::span<const std::string_view> values) {
    auto r = GetOrCreate(values);
    if (!r.ok()) return r.error();
    return static_cast<M*>(*r);
  }
  Result<M*> GetMetricWith(const Labels& labels) {
    auto r = GetOrCreate(labels);
    if (!r.ok()) return r.error();
    return static_cast<M*>(*r);
  }
};

}  // namespace internal

class CounterVec final : public internal::Vec<Counter> {
 public:
  CounterVec(const CounterOpts& opts, std::vector<std::string> label_names);

 protected:
  std::unique_ptr<Collector> NewChild(std::vector<LabelPair> labels) const override;
};

class GaugeVec final : public internal::Vec<Gauge> {
 public:
  GaugeVec(const GaugeOpts& opts, std::vector<std::string> label_names);

 protected:
  std::unique_ptr<Collector> NewChild(std::vector<LabelPair> labels) const override;
};

class HistogramVec final : public internal::Vec<Histogram> {
 public:
  HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names);

  const HistogramLayout& layout() const { return *layout_; }

 protected:
  std::unique_ptr<Collector> NewChild(std::vector<LabelPair> labels) const override;

 private:
  struct Parts {
    std::shared_ptr<const Desc> desc;
    std::shared_ptr<const HistogramLayout> layout;
  };
  static Parts MakeParts(const HistogramOpts& opts, const std::vector<std::string>& label_names);
  explicit HistogramVec(Parts parts);

  std::shared_ptr<const HistogramLayout> layout_;
};

std::shared_ptr<CounterVec> NewCounterVec(const CounterOpts& opts,
                                          std::vector<std::string> label_names);
std::shared_ptr<GaugeVec> NewGaugeVec(const GaugeOpts& opts, std::vector<std::string> label_names);
std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts,
                                              std::vector<std::string> label_names);

// Name checks used by descriptors and the registry.
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace tv::metrics
