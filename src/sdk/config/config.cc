#include "sdk/config/config.h"

namespace tv::config {

FeatureToggles FeatureToggles::Parse(std::string_view value) {
  std::set<std::string> out;
  if (value.empty()) return FeatureToggles();
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    out.emplace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                    : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return FeatureToggles(std::move(out));
}

std::string TavolinCfg::Get(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? std::string() : it->second;
}

FeatureToggles TavolinCfg::GetFeatureToggles() const {
  return FeatureToggles::Parse(Get("TV_INSTANCE_FEATURE_TOGGLES_ENABLE"));
}

}  // namespace tv::config
