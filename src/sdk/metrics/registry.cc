/*
 * Keeps collectors and turns their samples into checked, sorted metric families and then into
 * text. Register validates a collector's descriptors against tables guarded by mu_ and changes
 * those tables only once no check can fail any more. Gather copies the collector pointers under
 * the lock, runs them unlocked and groups the samples by name, stopping at the first inconsistent
 * one. DefaultRegistry supplies a shared instance, and GatherText feeds the families of a gatherer
 * to the text writer.
 */
#include "sdk/metrics/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "absl/strings/str_join.h"
#include "core/text.h"
#include "sdk/metrics/process.h"
#include "sdk/metrics/text_format.h"

namespace tv::metrics {
namespace {

std::string LabelsText(const std::vector<LabelPair>& labels) {
  std::vector<std::string> parts;
  for (const auto& lp : labels) parts.push_back(lp.name + "=" + Quote(lp.value));
  return "{" + absl::StrJoin(parts, ",") + "}";
}

// Orders samples by their label values, pair by pair (labels are sorted by name).
bool MetricLess(const Metric& a, const Metric& b) {
  // Samples of one name may carry different numbers of labels. The shorter set goes first, which
  // also keeps the index into b.labels in range below.
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); i++) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return false;
}

}  // namespace

Error Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return Error::New("cannot register a null collector");
  auto descs = c->Describe();
  std::lock_guard lock(mu_);
  uint64_t collector_id = 0;
  std::set<uint64_t> new_ids;
  std::map<std::string, uint64_t> new_dims;
  // Held back rather than returned at once, because a collector registered a second time also
  // trips this check and has to reach the lookup by collector_id, which returns the existing
  // collector.
  Error duplicate;
  for (const auto& d : descs) {
    if (!d) return Error::New("collector described a null descriptor");
    if (d->err()) return Wrapf(d->err(), "descriptor %s is invalid", d->String());
    if (desc_ids_.count(d->id()) && !duplicate) {
      duplicate = Errorf(
          "descriptor %s already exists with the same fully-qualified name and const label values",
          d->String());
    }
    // XOR makes the id independent of descriptor order, and the insert test counts a repeated
    // descriptor once: ids 5, 3 and 5 give 5 ^ 3 = 6, while folding in the second 5 would leave 3.
    if (new_ids.insert(d->id()).second) collector_id ^= d->id();
    auto known = dim_hashes_by_name_.find(d->fq_name());
    if (known != dim_hashes_by_name_.end()) {
      if (known->second != d->dim_hash()) {
        return Errorf(
            "a previously registered descriptor with the same fully-qualified name as %s has "
            "different label names or a different help string",
            d->String());
      }
    } else {
      // A name not yet registered is compared within this collector only. Its hash waits in
      // new_dims so that a later refusal leaves the registry untouched.
      auto [it, inserted] = new_dims.emplace(d->fq_name(), d->dim_hash());
      if (!inserted && it->second != d->dim_hash()) {
        return Errorf(
            "descriptors reported by collector have inconsistent label names or help strings for "
            "the same fully-qualified name, offending descriptor: %s",
            d->String());
      }
    }
  }
  // A collector without descriptors cannot be checked for conflicts here, so its samples are first
  // checked in Gather.
  if (new_ids.empty()) {
    unchecked_.push_back(std::move(c));
    return Error();
  }
  auto existing = collectors_by_id_.find(collector_id);
  if (existing != collectors_by_id_.end()) {
    return Error::New("duplicate metrics collector registration attempted")
        .WithPayload(AlreadyRegisteredError{existing->second, c});
  }
  // The set as a whole matches no registered collector, but at least one of its descriptors is
  // taken.
  if (duplicate) return duplicate;
  collectors_by_id_[collector_id] = std::move(c);
  desc_ids_.insert(new_ids.begin(), new_ids.end());
  for (auto& [name, dim] : new_dims) dim_hashes_by_name_[name] = dim;
  return Error();
}

void Registry::MustRegister(std::initializer_list<std::shared_ptr<Collector>> cs) {
  for (const auto& c : cs) {
    if (Error err = Register(c)) {
      std::fprintf(stderr, "metrics: registration failed: %s\n", err.Text().c_str());
      std::abort();
    }
  }
}

// A collector with descriptors is found by its recomputed id, so another object with the same
// descriptors works too. One without descriptors must be the very object that was registered.
bool Registry::Unregister(const std::shared_ptr<Collector>& c) {
  if (!c) return false;
  auto descs = c->Describe();
  std::lock_guard lock(mu_);
  if (descs.empty()) {
    auto it = std::find(unchecked_.begin(), unchecked_.end(), c);
    if (it == unchecked_.end()) return false;
    unchecked_.erase(it);
    return true;
  }
  uint64_t collector_id = 0;
  std::set<uint64_t> ids;
  for (const auto& d : descs) {
    // Must fold the ids exactly as Register does, or the lookup misses.
    if (d && ids.insert(d->id()).second) collector_id ^= d->id();
  }
  if (collectors_by_id_.erase(collector_id) == 0) return false;
  for (const auto& d : descs) {
    if (!d) continue;
    desc_ids_.erase(d->id());
    dim_hashes_by_name_.erase(d->fq_name());
  }
  return true;
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  // The copied pointers keep a collector alive if it is unregistered during the gathering, and a
  // slow Collect does not block the registry.
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : collectors_by_id_) cs.push_back(c);
    cs.insert(cs.end(), unchecked_.begin(), unchecked_.end());
  }
  std::vector<Sample> samples;
  for (const auto& c : cs) c->Collect(samples);

  struct Building {
    MetricFamily family;
    std::set<std::string> seen;
  };
  std::map<std::string, Building> by_name;  // sorted by name
  for (auto& s : samples) {
    if (!s.desc) return Error::New("collected metric without a descriptor");
    const Desc& d = *s.desc;
    if (d.err()) return Wrapf(d.err(), "collected metric with invalid descriptor %s", d.String());
    // The first sample of a name sets the type and help that later ones have to match.
    auto [it, inserted] = by_name.try_emplace(d.fq_name());
    MetricFamily& f = it->second.family;
    if (inserted) {
      f.name = d.fq_name();
      f.help = d.help();
      f.type = s.type;
    } else if (f.type != s.type) {
      return Errorf("collected metric %s %s is a %s but should be a %s", f.name,
                    LabelsText(s.metric.labels), MetricTypeName(s.type), MetricTypeName(f.type));
    } else if (f.help != d.help()) {
      return Errorf("collected metric %s %s has help %s but should have %s", f.name,
                    LabelsText(s.metric.labels), Quote(d.help()), Quote(f.help));
    }
    std::string key;
    for (const auto& lp : s.metric.labels) {
      if (!IsValidLabelName(lp.name)) {
        return Errorf("collected metric %s has an invalid label name %s", f.name, Quote(lp.name));
      }
      if (!IsValidUTF8(lp.value)) {
        return Errorf("collected metric %s has a label value that is not valid UTF-8: %s", f.name,
                      Quote(lp.value));
      }
      // The byte 0xff never occurs in valid UTF-8, so these separators keep label sets apart:
      // a="bc" and ab="c" would otherwise both read abc.
      key += lp.name;
      key += '\xff';
      key += lp.value;
      key += '\xff';
    }
    if (!it->second.seen.insert(std::move(key)).second) {
      return Errorf("collected metric %s %s was collected before with the same name and label values",
                    f.name, LabelsText(s.metric.labels));
    }
    f.metrics.push_back(std::move(s.metric));
  }
  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, b] : by_name) {
    if (b.family.metrics.empty()) continue;
    std::sort(b.family.metrics.begin(), b.family.metrics.end(), MetricLess);
    out.push_back(std::move(b.family));
  }
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: metrics may still be updated by threads that outlive static destruction.
  static Registry* const registry = [] {
    auto* r = new Registry();
    r->MustRegister(NewProcessCollector());
    return r;
  }();
  return *registry;
}

Result<std::string> GatherText(const Gatherer& g) {
  auto families = g.Gather();
  if (!families.ok()) return families.error();
  std::string out;
  for (const auto& mf : *families) {
    // Text already built is dropped on an error, so callers get the whole output or none.
    if (Error err = WriteTextFamily(mf, out)) return err;
  }
  return out;
}

}  // namespace tv::metrics
