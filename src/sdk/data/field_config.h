// FieldConfig: how the host should display a field, with its JSON form.
//
// The plugin never fills a config itself; it carries configs through unchanged and writes them as
// JSON into the encodings. Members holding "any JSON value" keep the raw JSON text (empty = unset)
// and are checked when written. Value types; no internal locking.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "sdk/data/value.h"
#include "simdjson.h"

namespace tv::data {

// A float64 whose JSON form is the shortest round-trip text (exponent form only for decimal
// exponents below -4 or from 21 up), with NaN and the infinities written as null; null reads back
// as -Infinity.
using ConfFloat64 = double;
std::string ConfFloat64ToJSON(ConfFloat64 v);
Result<ConfFloat64> ConfFloat64FromJSON(std::string_view json);

struct Threshold {
  ConfFloat64 value = -std::numeric_limits<double>::infinity();
  std::string color;
  std::string state;
  friend bool operator==(const Threshold&, const Threshold&) = default;
};

struct ThresholdsConfig {
  std::string mode;  // "absolute" or "percentage"
  std::vector<Threshold> steps;
  friend bool operator==(const ThresholdsConfig&, const ThresholdsConfig&) = default;
};

struct ValueMappingResult {
  std::string text;
  std::string color;
  int64_t index = 0;
  friend bool operator==(const ValueMappingResult&, const ValueMappingResult&) = default;
};

// "value": value text to result.
struct ValueMapper {
  std::map<std::string, ValueMappingResult> values;
  friend bool operator==(const ValueMapper&, const ValueMapper&) = default;
};
// "range".
struct RangeValueMapper {
  std::optional<ConfFloat64> from;
  std::optional<ConfFloat64> to;
  ValueMappingResult result;
  friend bool operator==(const RangeValueMapper&, const RangeValueMapper&) = default;
};
// "special".
struct SpecialValueMapper {
  std::string match;
  ValueMappingResult result;
  friend bool operator==(const SpecialValueMapper&, const SpecialValueMapper&) = default;
};

using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
using ValueMappings = std::vector<ValueMapping>;

struct LinkTransformationConfig {
  std::string type;
  std::string field;
  std::string expression;
  std::string map_value;
  friend bool operator==(const LinkTransformationConfig&,
                         const LinkTransformationConfig&) = default;
};

struct TimeRange {
  absl::Time from;
  absl::Time to;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct InternalDataLink {
  RawJSON query;  // any JSON value; empty = unset
  std::string datasource_uid;
  std::string datasource_name;
  RawJSON panels_state;  // any JSON value; empty = unset
  std::vector<LinkTransformationConfig> transformations;
  std::optional<TimeRange> time_range;
  friend bool operator==(const InternalDataLink&, const InternalDataLink&) = default;
};

struct DataLink {
  std::string title;
  bool target_blank = false;
  std::string url;
  std::optional<InternalDataLink> internal;
  friend bool operator==(const DataLink&, const DataLink&) = default;
};

struct EnumFieldConfig {
  std::vector<std::string> text;
  std::vector<std::string> color;
  std::vector<std::string> icon;
  std::vector<std::string> description;
  friend bool operator==(const EnumFieldConfig&, const EnumFieldConfig&) = default;
};

struct FieldTypeConfig {
  std::optional<EnumFieldConfig> enum_config;
  friend bool operator==(const FieldTypeConfig&, const FieldTypeConfig&) = default;
};

struct FieldConfig {
  std::string display_name;
  std::string display_name_from_ds;
  std::string path;
  std::string description;
  std::optional<bool> filterable;
  std::optional<bool> writeable;
  std::string unit;
  std::optional<uint16_t> decimals;
  std::optional<ConfFloat64> min;
  std::optional<ConfFloat64> max;
  double interval = 0;
  ValueMappings mappings;
  std::optional<ThresholdsConfig> thresholds;
  std::map<std::string, RawJSON> color;
  std::vector<DataLink> links;
  std::string no_value;
  std::optional<FieldTypeConfig> type_config;
  std::map<std::string, RawJSON> custom;

  FieldConfig& SetDecimals(uint16_t n) {
    decimals = n;
    return *this;
  }
  FieldConfig& SetMin(double x) {
    min = x;
    return *this;
  }
  FieldConfig& SetMax(double x) {
    max = x;
    return *this;
  }
  FieldConfig& SetFilterable(bool b) {
    filterable = b;
    return *this;
  }
  friend bool operator==(const FieldConfig&, const FieldConfig&) = default;
};

// A query statistic: every FieldConfig member plus a value, written inline in one object.
struct QueryStat : FieldConfig {
  double value = 0;
  friend bool operator==(const QueryStat&, const QueryStat&) = default;
};

// Writing. Errors: a raw JSON member that is not valid JSON, a non-finite interval or stat value.
Error WriteFieldConfigJSON(JsonWriter& w, const FieldConfig& c);
Result<std::string> FieldConfigToJSON(const FieldConfig& c);
Error WriteQueryStatJSON(JsonWriter& w, const QueryStat& s);
void WriteThresholdJSON(JsonWriter& w, const Threshold& t);
void WriteValueMappingsJSON(JsonWriter& w, const ValueMappings& m);

// Reading. Keys match without regard to letter case (exact preferred) except inside a threshold,
// whose only keys are "value", "color" and "state" ("unexpected field: <key>" otherwise).
Error ReadFieldConfigJSON(simdjson::dom::element e, FieldConfig* out);
Result<FieldConfig> FieldConfigFromJSON(std::string_view json);
Error ReadQueryStatJSON(simdjson::dom::element e, QueryStat* out);
Error ReadThresholdJSON(simdjson::dom::element e, Threshold* out);
// Errors: "unknown mapping type: %s".
Error ReadValueMappingsJSON(simdjson::dom::element e, ValueMappings* out);
Result<ValueMappings> ValueMappingsFromJSON(std::string_view json);
Result<Threshold> ThresholdFromJSON(std::string_view json);

}  // namespace tv::data
