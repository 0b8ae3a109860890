// A query's own minimum run time, asked for by a marker in one of its SQL comments:
//
//   SELECT ... -- athena-local:min-run-time=20s
//   /* athena-local:min-run-time=500ms */ SELECT ...
//
// A comment never changes what the SQL does, so the same text runs unchanged on a real service.
// The marker is looked for in comments only (not in string literals or quoted names); the
// duration is in Go's notation (500ms, 1.5s, 2m) and at most an hour.
#pragma once

#include <optional>
#include <string_view>

#include "absl/time/time.h"
#include "core/error.h"

namespace tv::athenalocal {

inline constexpr std::string_view kMinRunTimeMarker = "athena-local:min-run-time=";
inline constexpr absl::Duration kMaxMinRunTime = absl::Hours(1);

// The duration of the query's first marker, none without one, or an error for a marker whose
// duration does not read.
Result<std::optional<absl::Duration>> MinRunTimeMarker(std::string_view sql);

}  // namespace tv::athenalocal
