// The configuration of one Athena data source as its API client sees it: the shared AWS settings,
// the instance settings it was loaded from, and the Athena defaults for the query context,
// workgroup, result location and result reuse.
//
// A fresh record is filled in two steps (Load, then Apply with one request's connection
// options) and is not changed afterwards; then it may be read from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "aws/awsds/settings.h"
#include "aws/sql/models/settings.h"
#include "core/error.h"
#include "sdk/backend/backend.h"

namespace tv::athena::models {

// The connection-option value that stands for the data source's own default.
inline constexpr char kDefaultOption[] = "__default";

class AthenaDataSourceSettings : public aws::awsds::AWSDatasourceSettings,
                                 public aws::sql::models::Settings {
 public:
  backend::DataSourceInstanceSettings Config;
  std::string Database;                    // "database"
  std::string Catalog;                     // "catalog"
  std::string WorkGroup;                   // "workgroup"
  std::string OutputLocation;              // "outputLocation"; empty sends none
  bool ResultReuseEnabled = false;         // "resultReuseEnabled"
  int32_t ResultReuseMaxAgeInMinutes = 0;  // "resultReuseMaxAgeInMinutes"
  // "pricePerTB": US dollars per TB (2^40 bytes) scanned, for the estimated cost shown with a
  // result; 0 shows no cost. A negative or non-numeric value fails the decoding.
  double PricePerTB = 5;
  // "resultsFromS3": whether a result larger than one page is read from the CSV object at its
  // output location after the first page. Absent (or null): automatically, when the execution
  // allows it and S3 has not refused lately; true: always tried first; false: never.
  std::optional<bool> ResultsFromS3;
  // "s3Endpoint": where S3 requests go (path-style) instead of the region's S3 endpoint; an
  // http(s) URL or empty.
  std::string S3Endpoint;
  // "cacheTTL" (a duration text such as "5m"): how long a finished result answers the same query
  // without a call to AWS; zero (the default) keeps none.
  absl::Duration CacheTTL = absl::ZeroDuration();
  // "cacheMaxMB": the bound of the kept results, in MB (2^20 bytes), per data source.
  int64_t CacheMaxMB = 256;
  // "metadataCacheTTL": how long the editor's listings and the results of SHOW and DESCRIBE are
  // kept; zero turns it off.
  absl::Duration MetadataCacheTTL = absl::Seconds(60);
  // "timeAlignment": a query's time range is widened to whole multiples of it before its macros
  // are expanded; zero (the default) leaves it as it is.
  absl::Duration TimeAlignment = absl::ZeroDuration();

  // JSON data longer than one byte is decoded in one pass (these keys and those of the AWS
  // settings; unknown keys ignored); error "could not unmarshal DatasourceSettings json: %w" with
  // nothing else set. Then the secrets "accessKey", "secretKey" and "sessionToken" are copied and
  // Config is set last.
  Error Load(const backend::DataSourceInstanceSettings& config) override;

  // Reads "region" ("__default": DefaultRegion), "catalog" and "database" (neither empty nor
  // "__default"), "resultReuseEnabled" (a boolean form, else ignored) and, only when reuse is
  // then on, "resultReuseMaxAgeInMinutes" (a signed 32-bit decimal, else ignored).
  void Apply(const aws::sql::models::Options& options) override;
};

}  // namespace tv::athena::models
