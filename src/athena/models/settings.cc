/*
 * Fills the settings record of an Athena data source in two steps. Load decodes the instance's
 * JSON through a table of keys and setters that write into a scratch copy, which replaces the
 * record only once the whole object has been decoded and checked; the secrets are read after that.
 * Apply then lays one request's connection options over the loaded values, so it has to run
 * second. A bad value under a known JSON key fails the load, whereas a reuse option that does not
 * parse is passed over.
 */
#include "athena/models/settings.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/duration.h"
#include "sdk/config/config.h"

namespace tv::athena::models {

namespace {

// A duration text of zero or more ("5m", "60s", "0s").
std::function<Error(simdjson::dom::element)> DurationField(const char* key, absl::Duration* dst) {
  // The setter keeps dst as a raw pointer, so the record behind it must stay in place until the
  // decoding has run.
  return [key, dst](simdjson::dom::element e) {
    // A null keeps the value the field already has, so "metadataCacheTTL": null leaves the 60
    // seconds.
    if (e.is_null()) return Error();
    std::string_view text;
    // Starting from an error sends a non-text element, such as the number 5, down the same path as
    // a text that does not parse.
    Result<absl::Duration> d = Error::New("not text");
    if (e.get(text) == simdjson::SUCCESS) d = ParseDuration(text);
    if (!d.ok() || *d < absl::ZeroDuration()) {
      return Errorf("%s must be a duration such as \"5m\", zero or more", key);
    }
    *dst = *d;
    return Error();
  };
}

// The keys of the result cache, the metadata cache and the time alignment.
void AppendCacheFields(AthenaDataSourceSettings* s, std::vector<aws::awsds::JSONField>* fields) {
  fields->push_back({"cacheTTL", DurationField("cacheTTL", &s->CacheTTL)});
  fields->push_back({"metadataCacheTTL", DurationField("metadataCacheTTL", &s->MetadataCacheTTL)});
  fields->push_back({"timeAlignment", DurationField("timeAlignment", &s->TimeAlignment)});
  fields->push_back({"cacheMaxMB", [mb = &s->CacheMaxMB](simdjson::dom::element e) {
                       if (e.is_null()) return Error();
                       double v = 0;
                       // Written as !(v >= 0) so that NaN is refused too. The upper bound, 1048576
                       // MB, is tested before the cast below, which keeps the conversion to
                       // int64_t in range. 1.5 casts to 1, no longer equals itself and is refused.
                       if (e.get_double().get(v) || !(v >= 0) || v > 1 << 20 ||
                           v != static_cast<double>(static_cast<int64_t>(v))) {
                         return Error::New("cacheMaxMB must be a whole number of MB, 0 or more");
                       }
                       *mb = static_cast<int64_t>(v);
                       return Error();
                     }});
}

}  // namespace

Error AthenaDataSourceSettings::Load(const backend::DataSourceInstanceSettings& config) {
  if (config.JSONData.size() > 1) {
    // Decoded into a scratch copy first, so that a failed decoding sets nothing.
    AthenaDataSourceSettings decoded = *this;
    std::vector<aws::awsds::JSONField> fields;
    // Called on decoded, not on this, so that the inherited keys are also set in the scratch copy.
    decoded.AppendJSONFields(&fields);
    fields.push_back({"database", aws::awsds::StringField("database", &decoded.Database)});
    fields.push_back({"catalog", aws::awsds::StringField("catalog", &decoded.Catalog)});
    fields.push_back({"workgroup", aws::awsds::StringField("workgroup", &decoded.WorkGroup)});
    fields.push_back(
        {"outputLocation", aws::awsds::StringField("outputLocation", &decoded.OutputLocation)});
    fields.push_back({"resultReuseEnabled",
                      aws::awsds::BoolField("resultReuseEnabled", &decoded.ResultReuseEnabled)});
    fields.push_back({"resultReuseMaxAgeInMinutes",
                      aws::awsds::Int32Field("resultReuseMaxAgeInMinutes",
                                             &decoded.ResultReuseMaxAgeInMinutes)});
    fields.push_back({"pricePerTB", [price = &decoded.PricePerTB](simdjson::dom::element e) {
                        if (e.is_null()) return Error();
                        double v = 0;
                        // get returns an error code that is true on failure, so v is examined only
                        // after a successful read.
                        if (e.get_double().get(v) || !std::isfinite(v) || v < 0) {
                          return Error::New("pricePerTB must be a number of dollars, 0 or more");
                        }
                        *price = v;
                        return Error();
                      }});
    fields.push_back(
        {"resultsFromS3", aws::awsds::OptionalBoolField("resultsFromS3", &decoded.ResultsFromS3)});
    fields.push_back({"s3Endpoint", aws::awsds::StringField("s3Endpoint", &decoded.S3Endpoint)});
    AppendCacheFields(&decoded, &fields);
    if (Error e = aws::awsds::DecodeJSONObject(config.JSONData, fields)) {
      return Wrap(e, "could not unmarshal DatasourceSettings json");
    }
    // Checked while the values are still in the scratch copy, so a refused endpoint leaves the
    // record untouched as well.
    if (!decoded.S3Endpoint.empty() && !decoded.S3Endpoint.starts_with("http://") &&
        !decoded.S3Endpoint.starts_with("https://")) {
      return Error::New(
          "could not unmarshal DatasourceSettings json: s3Endpoint must be an http:// or "
          "https:// URL");
    }
    *this = std::move(decoded);
  }
  // The secrets follow the replacement of *this, which would otherwise overwrite them with the
  // scratch copy's older values.
  AccessKey = aws::awsds::SecureValue(config, "accessKey");
  SecretKey = aws::awsds::SecureValue(config, "secretKey");
  SessionToken = aws::awsds::SecureValue(config, "sessionToken");
  Config = config;
  return Error();
}

void AthenaDataSourceSettings::Apply(const aws::sql::models::Options& options) {
  // An absent option reads as empty text, so the checks below treat missing and empty alike.
  auto get = [&](const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  };
  const std::string region = get("region");
  if (!region.empty()) Region = region == kDefaultOption ? DefaultRegion : region;
  // Here the default option simply keeps the loaded catalog; only the region has a separate
  // default field to copy from.
  if (std::string catalog = get("catalog"); !catalog.empty() && catalog != kDefaultOption) {
    Catalog = catalog;
  }
  if (std::string database = get("database"); !database.empty() && database != kDefaultOption) {
    Database = database;
  }
  if (auto reuse = config::ParseBool(get("resultReuseEnabled"))) ResultReuseEnabled = *reuse;
  // Tests the merged flag, so a request can change the age even when reuse was switched on by the
  // stored settings alone.
  if (ResultReuseEnabled) {
    auto age = config::ParseInt64(get("resultReuseMaxAgeInMinutes"));
    // The range is checked in 64 bits before narrowing: 2147483648 is ignored instead of wrapping
    // to a negative age.
    if (age && *age >= std::numeric_limits<int32_t>::min() &&
        *age <= std::numeric_limits<int32_t>::max()) {
      ResultReuseMaxAgeInMinutes = static_cast<int32_t>(*age);
    }
  }
}

}  // namespace tv::athena::models
