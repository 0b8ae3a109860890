/*
 * Turns option structs into descriptors and live metrics, updates them with atomics, and copies
 * their state out as samples. Definition mistakes are recorded in the Desc while it is built, so
 * construction still yields a usable object. A labelled vector encodes its label values into a
 * string key, finds or creates the child under that key, and hands out a pointer that callers may
 * keep. Collect walks the current children and appends one Sample for each; removed children move
 * to a side list that keeps them alive but out of the output.
 */
#include "sdk/metrics/metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "core/text.h"
#include "sdk/log/log.h"

namespace tv::metrics {
namespace {

constexpr char kKeySep = '\xff';  // never part of valid UTF-8, so keys are unambiguous

// Passing an earlier result as h continues that hash, which is how Desc chains several strings
// into one id. Bytes are read as unsigned char because a negative char would sign-extend and flip
// the upper bits in the XOR. The multiplication wraps modulo 2^64 by design.
uint64_t Fnv1a(std::string_view s, uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Doubles are kept as their bit pattern in 64-bit atomics. All-zero bits are 0.0, so a field
// initialised to 0 starts at the value zero.
uint64_t ToBits(double v) { return std::bit_cast<uint64_t>(v); }
double FromBits(uint64_t b) { return std::bit_cast<double>(b); }

// Adds v to a double stored as bits.
void AtomicAddDouble(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  // A failed exchange stores the current bits in old, so the next round adds v to the fresh value
  // and no concurrent update is lost. The weak form may also fail spuriously, which the loop
  // absorbs. Relaxed order is enough because no other memory is published through this value.
  while (!bits.compare_exchange_weak(old, ToBits(FromBits(old) + v), std::memory_order_relaxed)) {
  }
}

// Used by the bucket helpers, which return a plain vector and have no Desc in which to record an
// error.
[[noreturn]] void Fatal(const std::string& msg) {
  std::fprintf(stderr, "metrics: %s\n", msg.c_str());
  std::abort();
}

std::vector<LabelPair> MergeLabels(const std::vector<LabelPair>& const_pairs,
                                   const std::vector<std::string>& names,
                                   std::span<const std::string_view> values) {
  std::vector<LabelPair> out = const_pairs;
  for (size_t i = 0; i < names.size() && i < values.size(); i++) {
    out.push_back({names[i], std::string(values[i])});
  }
  // Sorting after the merge keeps the rule that Metric labels are ordered by name, whatever order
  // the variable labels were declared in.
  std::sort(out.begin(), out.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return out;
}

// Always returns a layout, even for a bad definition: the error goes into desc and the bounds are
// cleared, so the histogram still works with just its overflow bucket. desc must therefore still
// be mutable here, before it is shared as const.
std::shared_ptr<HistogramLayout> BuildLayout(const HistogramOpts& opts, Desc& desc,
                                         const std::vector<std::string>& label_names) {
  auto layout = std::make_shared<HistogramLayout>();
  layout->native_histogram_bucket_factor = opts.native_histogram_bucket_factor;
  layout->native_histogram_max_bucket_number = opts.native_histogram_max_bucket_number;
  layout->native_histogram_min_reset_duration = opts.native_histogram_min_reset_duration;
  std::vector<double> b = opts.buckets;
  // The factor defaults to 0, so a definition that sets neither buckets nor a factor gets the
  // default bounds. With a factor above 1 an empty list stays empty.
  if (b.empty() && opts.native_histogram_bucket_factor <= 1) b = DefBuckets();
  // The overflow slot already stands for +Inf, so {1, 5, +Inf} and {1, 5} give the same layout.
  if (!b.empty() && std::isinf(b.back()) && b.back() > 0) b.pop_back();
  for (size_t i = 0; i < b.size(); i++) {
    if (std::isnan(b[i])) {
      desc.SetError(Error::New("histogram bucket bounds must not be NaN"));
      b.clear();
      break;
    }
    // Equal neighbours are refused as well: {1, 5, 5} fails at i = 2. Strict order is what the
    // binary search in Observe relies on.
    if (i > 0 && !(b[i] > b[i - 1])) {
      desc.SetError(Errorf("histogram buckets must be in increasing order: %s >= %s",
                           FormatFloat(b[i - 1]), FormatFloat(b[i])));
      b.clear();
      break;
    }
  }
  // The text exposition uses "le" for the bucket bound, so a user label of that name would clash.
  // Both constant and variable labels are checked. SetError keeps an earlier bucket error if there
  // is one.
  bool has_le = opts.const_labels.count("le") > 0 ||
                std::find(label_names.begin(), label_names.end(), "le") != label_names.end();
  if (has_le) desc.SetError(Error::New("\"le\" is not allowed as label name in histograms"));
  layout->upper_bounds = std::move(b);
  return layout;
}

}  // namespace

const char* MetricTypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      // Leaves the switch for the shared return below, which also covers values outside the enum.
      break;
  }
  return "untyped";
}

// Digits are accepted anywhere but in first place: "http_2xx" passes and "2xx" does not. The
// explicit ASCII ranges keep the result independent of the locale.
bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Stricter than the metric name check: a colon is refused, and so is a leading double underscore,
// while "_a" passes.
bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.substr(0, 2) == "__") return false;  // "__" is reserved
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string BuildFQName(std::string_view namespace_name, std::string_view subsystem,
                        std::string_view name) {
  // An empty name gives an empty result even with a namespace set. That fails IsValidMetricName,
  // so the Desc records an error instead of accepting a bare prefix. Otherwise ("tv", "", "up")
  // becomes "tv_up".
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {namespace_name, subsystem}) {
    if (!part.empty()) {
      out.append(part);
      out.push_back('_');
    }
  }
  out.append(name);
  return out;
}

const std::vector<double>& DefBuckets() {
  static const std::vector<double> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                               0.5,   1,    2.5,   5,    10};
  return kBuckets;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1) Fatal("ExponentialBuckets needs a positive count");
  // Written as a negated comparison so that NaN is refused too; the factor check does the same.
  if (!(start > 0)) Fatal("ExponentialBuckets needs a positive start value");
  if (!(factor > 1)) Fatal("ExponentialBuckets needs a factor greater than 1");
  std::vector<double> out(count);
  // Each bound is the previous one times factor: (1, 2, 4) gives 1, 2, 4, 8.
  for (int i = 0; i < count; i++) {
    out[i] = start;
    start *= factor;
  }
  return out;
}

// width is not checked here. With more than one bound, a zero or negative width gives a list that
// BuildLayout refuses as not increasing. (0, 5, 3) gives 0, 5, 10.
std::vector<double> LinearBuckets(double start, double width, int count) {
  if (count < 1) Fatal("LinearBuckets needs a positive count");
  std::vector<double> out(count);
  for (int i = 0; i < count; i++) {
    out[i] = start;
    start += width;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
           const Labels& const_labels)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)) {
  // Only the first problem is kept, since each later check tests err_ before writing it. The loops
  // still run to the end so that the label pairs and both hashes are filled in for an invalid
  // descriptor as well.
  if (!IsValidMetricName(fq_name_)) {
    err_ = Errorf("%s is not a valid metric name", Quote(fq_name_));
  }
  std::set<std::string> names;
  for (const auto& [name, value] : const_labels) {  // std::map: sorted by name
    if (!err_ && !IsValidLabelName(name)) {
      err_ = Errorf("%s is not a valid label name for metric %s", Quote(name), Quote(fq_name_));
    }
    if (!err_ && !IsValidUTF8(value)) {
      err_ = Errorf("label value %s is not valid UTF-8", Quote(value));
    }
    const_label_pairs_.push_back({name, value});
    names.insert(name);
  }
  for (const auto& name : variable_labels_) {
    if (!err_ && !IsValidLabelName(name)) {
      err_ = Errorf("%s is not a valid label name for metric %s", Quote(name), Quote(fq_name_));
    }
    // The insert must stay on the left of the &&: it has to run even when an error is already set,
    // because names feeds dim_hash_ below. It catches a variable label that repeats either a
    // constant label or an earlier variable one.
    if (!names.insert(name).second && !err_) {
      err_ = Errorf("duplicate label names in constant and variable labels for metric %s",
                    Quote(fq_name_));
    }
  }
  uint64_t id = Fnv1a(fq_name_);
  for (const auto& lp : const_label_pairs_) {
    // The separator keeps neighbouring values apart, so the values "ab", "c" and "a", "bc" feed
    // different bytes into the hash. The map order of the constant labels makes the id independent
    // of how the options were written.
    id = Fnv1a(std::string_view(&kKeySep, 1), id);
    id = Fnv1a(lp.value, id);
  }
  id_ = id;
  uint64_t dim = Fnv1a(help_);
  // Label names are hashed as one sorted set, so the declaration order, or whether a name is
  // constant or variable, does not change dim_hash_.
  for (const auto& n : names) {  // sorted, const and variable alike
    dim = Fnv1a(std::string_view(&kKeySep, 1), dim);
    dim = Fnv1a(n, dim);
  }
  dim_hash_ = dim;
}

std::string Desc::String() const {
  std::vector<std::string> cl;
  for (const auto& lp : const_label_pairs_) cl.push_back(lp.name + "=" + Quote(lp.value));
  return "Desc{fqName: " + Quote(fq_name_) + ", help: " + Quote(help_) + ", constLabels: {" +
         absl::StrJoin(cl, ",") + "}, variableLabels: [" + absl::StrJoin(variable_labels_, " ") +
         "]}";
}

// ---------------------------------------------------------------------------------------------

Counter::Counter(std::shared_ptr<const Desc> desc, std::vector<LabelPair> labels)
    : desc_(std::move(desc)), labels_(std::move(labels)) {}

void Counter::Add(double v) {
  if (v < 0) return;
  // Whole numbers go to the integer part, which needs no compare-and-swap loop.
  if (v < 18446744073709551616.0) {
    auto i = static_cast<uint64_t>(v);
    if (static_cast<double>(i) == v) {
      ints_.fetch_add(i, std::memory_order_relaxed);
      return;
    }
  }
  AtomicAddDouble(float_bits_, v);
}

// The two parts are loaded one after the other, so a read during concurrent updates may include
// one and miss another. The integer part is rounded once it no longer fits a double exactly, above
// 2^53.
double Counter::Value() const {
  return FromBits(float_bits_.load(std::memory_order_relaxed)) +
         static_cast<double>(ints_.load(std::memory_order_relaxed));
}

void Counter::Collect(std::vector<Sample>& out) const {
  Sample s{desc_, MetricType::kCounter, {}};
  s.metric.labels = labels_;
  s.metric.value = Value();
  out.push_back(std::move(s));
}

Gauge::Gauge(std::shared_ptr<const Desc> desc, std::vector<LabelPair> labels)
    : desc_(std::move(desc)), labels_(std::move(labels)) {}

void Gauge::Set(double v) { bits_.store(ToBits(v), std::memory_order_relaxed); }
void Gauge::Add(double v) { AtomicAddDouble(bits_, v); }
void Gauge::SetToCurrentTime() { Set(absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch())); }
double Gauge::Value() const { return FromBits(bits_.load(std::memory_order_relaxed)); }

void Gauge::Collect(std::vector<Sample>& out) const {
  Sample s{desc_, MetricType::kGauge, {}};
  s.metric.labels = labels_;
  s.metric.value = Value();
  out.push_back(std::move(s));
}

// The array is sized through the member layout_, because the parameter of that name has been moved
// from by then. This depends on layout_ being declared before counts_ in the class.
Histogram::Histogram(std::shared_ptr<const Desc> desc, std::shared_ptr<const HistogramLayout> layout,
                     std::vector<LabelPair> labels)
    : desc_(std::move(desc)),
      layout_(std::move(layout)),
      labels_(std::move(labels)),
      counts_(new std::atomic<uint64_t>[layout_->upper_bounds.size() + 1]) {
  for (size_t i = 0; i <= layout_->upper_bounds.size(); i++) counts_[i].store(0);
}

void Histogram::Observe(double v) {
  const auto& b = layout_->upper_bounds;
  size_t i = b.size();  // NaN counts only into +Inf
  // lower_bound finds the first bound not below v. With bounds {1, 5, 10}, 5 goes to index 1, 5.1
  // to index 2 and 11 to index 3, the overflow slot. NaN must skip the search: it compares false
  // with everything and would land in index 0.
  if (!std::isnan(v)) i = std::lower_bound(b.begin(), b.end(), v) - b.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AtomicAddDouble(sum_bits_, v);
}

// Turns the separate counts into running totals: bounds {1, 5} with counts {2, 3, 1} give buckets
// 2 and 5 and a sample_count of 6. The sum is read apart from the counts, so it may be slightly
// out of step while Observe runs in another thread.
Metric Histogram::Snapshot() const {
  Metric m;
  m.labels = labels_;
  const auto& b = layout_->upper_bounds;
  m.buckets.reserve(b.size());
  uint64_t cum = 0;
  for (size_t i = 0; i < b.size(); i++) {
    cum += counts_[i].load(std::memory_order_relaxed);
    m.buckets.push_back({b[i], cum});
  }
  // The count is the sum of the buckets, so that it always equals the +Inf bucket.
  m.sample_count = cum + counts_[b.size()].load(std::memory_order_relaxed);
  m.sample_sum = FromBits(sum_bits_.load(std::memory_order_relaxed));
  return m;
}

void Histogram::Collect(std::vector<Sample>& out) const {
  out.push_back(Sample{desc_, MetricType::kHistogram, Snapshot()});
}

std::shared_ptr<Counter> NewCounter(const CounterOpts& o) {
  auto d = std::make_shared<const Desc>(BuildFQName(o.namespace_name, o.subsystem, o.name), o.help,
                                        std::vector<std::string>{}, o.const_labels);
  // The labels are copied out before d is moved. Reading them inside the make_shared call would
  // touch a pointer that may already be empty, as argument evaluation order is unspecified.
  auto labels = d->const_label_pairs();
  return std::make_shared<Counter>(std::move(d), std::move(labels));
}

std::shared_ptr<Gauge> NewGauge(const GaugeOpts& o) {
  auto d = std::make_shared<const Desc>(BuildFQName(o.namespace_name, o.subsystem, o.name), o.help,
                                        std::vector<std::string>{}, o.const_labels);
  auto labels = d->const_label_pairs();
  return std::make_shared<Gauge>(std::move(d), std::move(labels));
}

std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& o) {
  // Not const yet, unlike in NewCounter, because BuildLayout may still record an error in it. It
  // becomes const when handed to the Histogram.
  auto d = std::make_shared<Desc>(BuildFQName(o.namespace_name, o.subsystem, o.name), o.help,
                                  std::vector<std::string>{}, o.const_labels);
  auto layout = BuildLayout(o, *d, {});
  auto labels = d->const_label_pairs();
  return std::make_shared<Histogram>(std::move(d), std::move(layout), std::move(labels));
}

// ---------------------------------------------------------------------------------------------

namespace internal {

VecBase::VecBase(std::shared_ptr<const Desc> desc) : desc_(std::move(desc)) {}
VecBase::~VecBase() = default;

// Ends each value with the separator, so {"a", "bc"} and {"ab", "c"} get different keys. This
// holds only because every value is checked as UTF-8 first and so cannot contain the separator
// byte. After an error, key may hold a partial result and must not be used.
Error VecBase::Key(std::span<const std::string_view> values, std::string& key) const {
  const auto& names = desc_->variable_labels();
  if (values.size() != names.size()) {
    std::vector<std::string> quoted;
    for (auto v : values) quoted.push_back(Quote(v));
    return Errorf("inconsistent label cardinality: expected %d label values but got %d in [%s]",
                  names.size(), values.size(), absl::StrJoin(quoted, " "));
  }
  key.clear();
  for (auto v : values) {
    if (!IsValidUTF8(v)) return Errorf("label value %s is not valid UTF-8", Quote(v));
    key.append(v);
    key.push_back(kKeySep);
  }
  return Error();
}

// Returns the values in declared order, not map order: for labels (method, code), the map {code:
// 200, method: GET} gives GET, 200. Equal sizes plus a hit for each name rule out extra labels.
// The views point into the caller's map, which must outlive them.
Result<std::vector<std::string_view>> VecBase::ValuesFromLabels(const Labels& labels) const {
  const auto& names = desc_->variable_labels();
  if (labels.size() != names.size()) {
    return Errorf("inconsistent label cardinality: expected %d label values but got %d",
                  names.size(), labels.size());
  }
  std::vector<std::string_view> values;
  for (const auto& n : names) {
    auto it = labels.find(n);
    if (it == labels.end()) return Errorf("label name %s missing in label map", Quote(n));
    values.push_back(it->second);
  }
  return values;
}

Result<Collector*> VecBase::GetOrCreate(std::span<const std::string_view> values) {
  // One buffer per thread lets repeated lookups reuse its capacity instead of allocating for each
  // call. Key clears it before filling it.
  thread_local std::string key;
  if (Error err = Key(values, key)) return err;
  {
    // The scope releases the shared lock before the exclusive one is taken. A shared_mutex cannot
    // be upgraded, so holding both in one thread would deadlock.
    std::shared_lock lock(mu_);
    auto it = children_.find(key);
    if (it != children_.end()) return it->second.get();
  }
  std::unique_lock lock(mu_);
  // Another thread may have added the child between the two locks, so the slot is looked up again
  // and filled only when empty. The returned pointer survives rehashing because the map owns the
  // child through a unique_ptr.
  auto& slot = children_[key];
  if (!slot) {
    slot = NewChild(MergeLabels(desc_->const_label_pairs(), desc_->variable_labels(), values));
  }
  return slot.get();
}

Result<Collector*> VecBase::GetOrCreate(const Labels& labels) {
  auto values = ValuesFromLabels(labels);
  if (!values.ok()) return values.error();
  return GetOrCreate(*values);
}

Collector* VecBase::Rejected(const Error& err) {
  // exchange returns the previous flag, so only one caller logs, even when several are rejected at
  // once. The logger runs before the lock is taken and so does not hold up other users of the
  // vector.
  if (!rejection_logged_.exchange(true)) {
    log::DefaultLogger()->Error("Metric label values rejected", "metric", desc_->fq_name(),
                                "error", err);
  }
  std::unique_lock lock(mu_);
  // All rejected calls on this vector share a single unlabelled child. It is kept outside
  // children_, so Collect does not reach it.
  if (!rejected_) rejected_ = NewChild({});
  return rejected_.get();
}

bool VecBase::DeleteLabelValues(std::span<const std::string_view> values) {
  std::string key;
  if (Key(values, key)) return false;
  std::unique_lock lock(mu_);
  auto it = children_.find(key);
  if (it == children_.end()) return false;
  // The child is moved to detached_, not destroyed, because callers may still hold a reference to
  // it. Their later updates go to the detached child, while a new lookup with the same values
  // creates a fresh one that starts from zero. Detached children are held until the vector itself
  // is destroyed.
  detached_.push_back(std::move(it->second));
  children_.erase(it);
  return true;
}

bool VecBase::Delete(const Labels& labels) {
  auto values = ValuesFromLabels(labels);
  return values.ok() && DeleteLabelValues(*values);
}

void VecBase::Reset() {
  std::unique_lock lock(mu_);
  for (auto& [k, child] : children_) detached_.push_back(std::move(child));
  children_.clear();
}

void VecBase::Collect(std::vector<Sample>& out) const {
  // The shared lock is held for the whole walk, so children cannot be detached midway, while
  // lookups of existing children and metric updates go on. Children come out in hash map order,
  // which is unspecified.
  std::shared_lock lock(mu_);
  for (const auto& [k, child] : children_) child->Collect(out);
}

}  // namespace internal

namespace {
std::shared_ptr<const Desc> VecDesc(const Opts& o, std::vector<std::string> label_names) {
  return std::make_shared<const Desc>(BuildFQName(o.namespace_name, o.subsystem, o.name), o.help,
                                      std::move(label_names), o.const_labels);
}
}  // namespace

CounterVec::CounterVec(const CounterOpts& opts, std::vector<std::string> label_names)
    : Vec(VecDesc(opts, std::move(label_names))) {}

// VecBase calls this with its writer lock held, so an override must not call back into the
// vector's locking methods. It must also create exactly the type given to Vec, which downcasts the
// result without a check.
std::unique_ptr<Collector> CounterVec::NewChild(std::vector<LabelPair> labels) const {
  return std::make_unique<Counter>(desc_, std::move(labels));
}

GaugeVec::GaugeVec(const GaugeOpts& opts, std::vector<std::string> label_names)
    : Vec(VecDesc(opts, std::move(label_names))) {}

std::unique_ptr<Collector> GaugeVec::NewChild(std::vector<LabelPair> labels) const {
  return std::make_unique<Gauge>(desc_, std::move(labels));
}

// Builds both halves together because BuildLayout may write an error into the descriptor, and that
// has to happen before the base class receives it as const.
HistogramVec::Parts HistogramVec::MakeParts(const HistogramOpts& o,
                                            const std::vector<std::string>& label_names) {
  auto d = std::make_shared<Desc>(BuildFQName(o.namespace_name, o.subsystem, o.name), o.help,
                                  label_names, o.const_labels);
  auto layout = BuildLayout(o, *d, label_names);
  return {std::move(d), std::move(layout)};
}

// The base takes the descriptor and layout_ then takes the other member of parts, so the two moves
// do not affect each other.
HistogramVec::HistogramVec(Parts parts) : Vec(std::move(parts.desc)), layout_(std::move(parts.layout)) {}

HistogramVec::HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names)
    : HistogramVec(MakeParts(opts, label_names)) {}

// Every child shares the one descriptor and layout of the vector; only the labels and counts are
// its own.
std::unique_ptr<Collector> HistogramVec::NewChild(std::vector<LabelPair> labels) const {
  return std::make_unique<Histogram>(desc_, layout_, std::move(labels));
}

std::shared_ptr<CounterVec> NewCounterVec(const CounterOpts& opts,
                                          std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(opts, std::move(label_names));
}
std::shared_ptr<GaugeVec> NewGaugeVec(const GaugeOpts& opts, std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(opts, std::move(label_names));
}
std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts,
                                              std::vector<std::string> label_names) {
  return std::make_shared<HistogramVec>(opts, std::move(label_names));
}

}  // namespace tv::metrics
