// The host configuration sent with every call (a text-to-text map) and its typed accessors.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tv::config {

// A set of enabled feature-toggle names.
class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string> enabled) : enabled_(std::move(enabled)) {}
  // Splits value at every comma, keeping each piece unchanged; an empty value gives no toggles.
  static FeatureToggles Parse(std::string_view value);
  bool IsEnabled(std::string_view name) const { return enabled_.count(std::string(name)) > 0; }
  const std::set<std::string>& Enabled() const { return enabled_; }

 private:
  std::set<std::string> enabled_;
};

// The host configuration object: the map exactly as sent. Immutable after construction and safe
// to share between threads.
class TavolinCfg {
 public:
  TavolinCfg() = default;
  explicit TavolinCfg(std::map<std::string, std::string> values) : values_(std::move(values)) {}

  // The value under key, or empty text.
  std::string Get(std::string_view key) const;
  const std::map<std::string, std::string>& Config() const { return values_; }
  FeatureToggles GetFeatureToggles() const;

  bool operator==(const TavolinCfg& o) const { return values_ == o.values_; }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace tv::config
