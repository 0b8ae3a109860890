// The SQL data source's Prometheus measurements and the large-response check.
//
// The metrics live in the process-wide default registry, registered on first use. Metrics values
// are plain copyable records; observing is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "core/context.h"
#include "sdk/backend/backend.h"
#include "sdk/metrics/metrics.h"
#include "sqlframework/driver.h"

namespace tv::sqlframework {

inline constexpr char kSourceDownstream[] = "downstream";
inline constexpr char kSourcePlugin[] = "plugin";
inline constexpr char kStatusOK[] = "ok";
inline constexpr char kStatusError[] = "error";
inline constexpr char kEndpointQuery[] = "query";
inline constexpr char kEndpointHealth[] = "health";

// "plugins_plugin_request_duration_seconds" {datasource_name, datasource_type, source, endpoint,
// status}.
metrics::HistogramVec& RequestDurationSeconds();
// "plugins_sql_response_rows" {datasource_type}.
metrics::HistogramVec& ResponseRows();
// "plugins_sql_response_cells" {datasource_type}.
metrics::HistogramVec& ResponseCells();
// "plugins_sql_large_responses_total" {datasource_type, app_url, datasource_uid}.
metrics::CounterVec& LargeResponsesTotal();

// The labels of one data source's measurements.
struct Metrics {
  std::string DSName;  // sanitised
  std::string DSType;
  std::string Endpoint;

  Metrics WithEndpoint(std::string endpoint) const {
    Metrics m = *this;
    m.Endpoint = std::move(endpoint);
    return m;
  }
  void CollectDuration(const std::string& source, const std::string& status, double seconds) const;
  void CollectResponseSize(int64_t rows, int64_t cells) const;
};

// Sanitises the name into a label value (letters and "_" stay, digits stay except first, a blank
// becomes "_", anything else is dropped); warnings are logged when nothing usable remains.
Metrics NewMetrics(const std::string& ds_name, const std::string& ds_type,
                   const std::string& endpoint);
// The label value of a data source name (empty when nothing usable remains).
std::string SanitizeLabelName(const std::string& name);

// What the large-response check receives.
struct ResponseObservation {
  backend::DataSourceInstanceSettings Settings;
  int64_t Bytes = 0;
  int64_t Rows = 0;
  int64_t Cells = 0;
  absl::Duration Duration = absl::ZeroDuration();
  std::string RefID;
  std::string QueryHash;
};

// True when the response reaches a positive threshold; then logs "large datasource response"
// and counts it.
bool Observe(const Context& ctx, const Thresholds& thresholds, const ResponseObservation& obs);

}  // namespace tv::sqlframework
