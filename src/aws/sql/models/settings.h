// The data source's settings record as the AWS SQL client sees it: loaded from the instance
// settings, then narrowed by the connection options of one request. Each concrete data source
// supplies its own implementation (a new, empty record per API client).
#pragma once

#include <map>
#include <string>

#include "core/error.h"
#include "sdk/backend/backend.h"

namespace tv::aws::sql::models {

// Connection options (the same string-to-string map the SQL framework uses).
using Options = std::map<std::string, std::string>;

class Settings {
 public:
  virtual ~Settings() = default;
  // Fills the record from the instance settings; called first.
  virtual Error Load(const backend::DataSourceInstanceSettings& config) = 0;
  // Overrides fields from the options; called only after a successful Load. Never fails.
  virtual void Apply(const Options& options) = 0;
};

}  // namespace tv::aws::sql::models
