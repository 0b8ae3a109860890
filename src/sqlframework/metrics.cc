/*
 * Records request durations, response sizes and oversized responses in process-wide metrics. Each
 * accessor function creates and registers its metric on first use and returns the same object
 * afterwards. A Metrics value carries the labels of one data source and endpoint, with the name
 * cleaned by NewMetrics, and its Collect methods feed the histograms. Observe works apart from it,
 * comparing a single response with the driver's thresholds before it logs and counts.
 */
#include "sqlframework/metrics.h"

#include <memory>

#include "core/text.h"
#include "sdk/backend/config_from_context.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"

namespace tv::sqlframework {
namespace {

// Registered once; a metric the registry refuses still counts, it is only not exposed.
// The holder stays reachable through the caller's function-local static for the process's life.
template <typename T>
const std::shared_ptr<T>* Registered(std::shared_ptr<T> m) {
  auto r = metrics::DefaultRegistry().RegisterOrReuse(m);
  // When registration succeeds the registry's object is used instead of m, so values are recorded
  // in the one it exposes. The holder is never deleted, so the metric can still be used while
  // statics are destroyed at exit.
  return new std::shared_ptr<T>(r.ok() ? *r : m);
}

metrics::HistogramOpts SizeHistogram(const char* name, const char* help,
                                     std::vector<double> buckets) {
  metrics::HistogramOpts o;
  o.namespace_name = "plugins";
  o.name = name;
  o.help = help;
  o.buckets = std::move(buckets);
  // Native histogram buckets grow by a factor of at most 1.1, about 10 percent resolution. Above
  // 100 buckets the histogram may be reset, but no more than once an hour; otherwise its
  // resolution is reduced.
  o.native_histogram_bucket_factor = 1.1;
  o.native_histogram_max_bucket_number = 100;
  o.native_histogram_min_reset_duration = absl::Hours(1);
  return o;
}

}  // namespace

metrics::HistogramVec& RequestDurationSeconds() {
  static const std::shared_ptr<metrics::HistogramVec>* h = [] {
    metrics::HistogramOpts o;
    o.namespace_name = "plugins";
    o.name = "plugin_request_duration_seconds";
    o.help = "Duration of plugin execution";
    o.buckets = metrics::DefBuckets();
    // Label values are matched by position, so this order has to stay the same as in
    // CollectDuration.
    return Registered(metrics::NewHistogramVec(
        o, {"datasource_name", "datasource_type", "source", "endpoint", "status"}));
  }();
  return **h;
}

metrics::HistogramVec& ResponseRows() {
  // Buckets are upper bounds one decade apart: a result of 5000 rows is first counted in the 10000
  // bucket.
  static const std::shared_ptr<metrics::HistogramVec>* h = Registered(metrics::NewHistogramVec(
      SizeHistogram("sql_response_rows", "Number of rows returned by a SQL datasource query",
                    {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000}),
      {"datasource_type"}));
  return **h;
}

metrics::HistogramVec& ResponseCells() {
  // Steps are a factor of 100 up to a million and 10 from there on, so 250000 cells are first
  // counted in the 1000000 bucket.
  static const std::shared_ptr<metrics::HistogramVec>* h = Registered(metrics::NewHistogramVec(
      SizeHistogram("sql_response_cells",
                    "Number of cells (rows × fields) returned by a SQL datasource query",
                    {1, 100, 10000, 1000000, 10000000, 100000000, 1000000000, 10000000000}),
      {"datasource_type"}));
  return **h;
}

metrics::CounterVec& LargeResponsesTotal() {
  static const std::shared_ptr<metrics::CounterVec>* c = [] {
    metrics::CounterOpts o;
    o.namespace_name = "plugins";
    o.name = "sql_large_responses_total";
    o.help =
        "Number of SQL datasource responses that crossed a configured size threshold (rows or "
        "bytes).";
    // Observe passes its label values in this order.
    return Registered(metrics::NewCounterVec(o, {"datasource_type", "app_url", "datasource_uid"}));
  }();
  return **c;
}

void Metrics::CollectDuration(const std::string& source, const std::string& status,
                              double seconds) const {
  RequestDurationSeconds()
      .WithLabelValues({DSName, DSType, source, Endpoint, status})
      .Observe(seconds);
}

void Metrics::CollectResponseSize(int64_t rows, int64_t cells) const {
  ResponseRows().WithLabelValues({DSType}).Observe(static_cast<double>(rows));
  ResponseCells().WithLabelValues({DSType}).Observe(static_cast<double>(cells));
}

std::string SanitizeLabelName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char b = name[i];
    // Spaces become underscores, a digit in first position is dropped, and so is any other byte,
    // non-ASCII ones included: "1st DB-2" becomes "st_DB2". Different names can therefore end up
    // with the same label.
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' ||
        (b >= '0' && b <= '9' && i > 0)) {
      out.push_back(b);
    } else if (b == ' ') {
      out.push_back('_');
    }
  }
  return out;
}

Metrics NewMetrics(const std::string& ds_name, const std::string& ds_type,
                   const std::string& endpoint) {
  std::string label = SanitizeLabelName(ds_name);
  if (label.empty()) {
    auto logger = log::DefaultLogger();
    if (ds_name.empty()) {
      logger->Warn("label name cannot be empty: " + ds_name);
    } else {
      logger->Warn("label name only contains invalid chars: " + Quote(ds_name));
    }
    logger->Warn("Failed to sanitize datasource name for prometheus label");
  }
  // An empty label is only warned about; durations are still recorded, under an empty data source
  // name.
  return Metrics{label, ds_type, endpoint};
}

bool Observe(const Context& ctx, const Thresholds& thresholds, const ResponseObservation& obs) {
  // A threshold is reached at equality, and one of 0 is ignored: with Bytes 1000 and Rows 0, a
  // response of 1000 bytes is large whatever its row count.
  bool large = (thresholds.Bytes > 0 && obs.Bytes >= thresholds.Bytes) ||
               (thresholds.Rows > 0 && obs.Rows >= thresholds.Rows);
  if (!large) return false;
  std::string app_url;
  // Without a usable URL the label stays empty and the response is still logged and counted.
  if (auto url = config::FromContext(ctx).AppURL(); url.ok()) app_url = *url;
  log::DefaultLogger()->FromContext(ctx)->Warn(
      "large datasource response", "app_url", app_url, "datasource_type", obs.Settings.Type,
      "datasource_uid", obs.Settings.UID, "datasource_name", obs.Settings.Name, "bytes", obs.Bytes,
      "rows", obs.Rows, "cells", obs.Cells, "duration_ms", absl::ToInt64Milliseconds(obs.Duration),
      "ref_id", obs.RefID, "query_hash", obs.QueryHash);
  LargeResponsesTotal().WithLabelValues({obs.Settings.Type, app_url, obs.Settings.UID}).Inc();
  return true;
}

}  // namespace tv::sqlframework
