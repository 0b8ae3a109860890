// Frame metadata: frame type and version, notices, executed query, statistics, custom data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"
#include "sdk/data/field_config.h"
#include "sdk/data/value.h"
#include "simdjson.h"

namespace tv::data {

// The data layout of a frame, the contract its consumers rely on.
using FrameType = std::string;
inline constexpr std::string_view kFrameTypeTimeSeriesWide = "timeseries-wide";
inline constexpr std::string_view kFrameTypeTimeSeriesLong = "timeseries-long";
inline constexpr std::string_view kFrameTypeTimeSeriesMany = "timeseries-many";
inline constexpr std::string_view kFrameTypeTimeSeriesMulti = "timeseries-multi";
inline constexpr std::string_view kFrameTypeNumericWide = "numeric-wide";
inline constexpr std::string_view kFrameTypeNumericMulti = "numeric-multi";
inline constexpr std::string_view kFrameTypeNumericLong = "numeric-long";
inline constexpr std::string_view kFrameTypeLogLines = "log-lines";

bool IsKnownType(std::string_view t);
bool IsTimeSeries(std::string_view t);
bool IsNumeric(std::string_view t);
bool IsLogs(std::string_view t);
// "timeseries", "numeric" or "".
std::string_view Kind(std::string_view t);

struct FrameTypeVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string String() const;  // "major.minor"
  bool Less(FrameTypeVersion o) const {
    return major < o.major || (major == o.major && minor < o.minor);
  }
  bool Greater(FrameTypeVersion o) const { return o.Less(*this); }
  bool IsZero() const { return major == 0 && minor == 0; }
  friend bool operator==(FrameTypeVersion, FrameTypeVersion) = default;
};

enum NoticeSeverity : int {
  NoticeSeverityInfo = 0,
  NoticeSeverityWarning = 1,
  NoticeSeverityError = 2,
};
// "info", "warning", "error"; "" for any other value.
std::string_view NoticeSeverityString(NoticeSeverity s);
// Errors: "unrecognized notice severity %v".
Result<NoticeSeverity> ParseNoticeSeverity(std::string_view s);

// The inspector tab a notice points to.
enum InspectType : int {
  InspectTypeNone = 0,
  InspectTypeMeta = 1,
  InspectTypeError = 2,
  InspectTypeData = 3,
  InspectTypeStats = 4,
};
std::string_view InspectTypeString(InspectType t);

struct Notice {
  NoticeSeverity severity = NoticeSeverityInfo;
  std::string text;
  std::string link;
  InspectType inspect = InspectTypeNone;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// Members are written to JSON in this order and left out when empty, except "typeVersion".
struct FrameMeta {
  FrameType type;
  FrameTypeVersion type_version;
  std::string path;
  std::string path_separator;
  RawJSON custom;  // any JSON value; empty = unset
  std::vector<QueryStat> stats;
  std::vector<Notice> notices;
  std::string channel;
  std::string preferred_visualization;  // "graph", "table", "logs", "trace", ...
  std::string preferred_visualization_plugin_id;
  std::string executed_query_string;
  std::string data_topic;
  std::vector<int64_t> unique_row_id_fields;
  friend bool operator==(const FrameMeta&, const FrameMeta&) = default;
};

// Errors: invalid custom JSON, a non-finite statistic.
Error WriteFrameMetaJSON(JsonWriter& w, const FrameMeta& m);
Result<std::string> FrameMetaToJSON(const FrameMeta& m);
// Keys match without regard to letter case, an exact match preferred; unknown keys are ignored.
Error ReadFrameMetaJSON(simdjson::dom::element e, FrameMeta* out);
Result<FrameMeta> FrameMetaFromJSON(std::string_view json);

}  // namespace tv::data
