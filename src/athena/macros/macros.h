// The Athena SQL macros: time filters, time bounds, time grouping and raw time text in the
// Athena (Presto/Trino) dialect, handed to the generic macro engine by the data source's driver.
//
// The table is built once and never changes; every function is safe to call concurrently.
#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "sdk/backend/backend.h"
#include "sdk/data/sqlutil/macros.h"

namespace tv::athena {

// The time format that means "a plain timestamp text": 21 characters including the quotes.
inline constexpr std::string_view kDefaultTimeFormat = "'yyyy-MM-dd HH:mm:ss'";

// The ten macros: dateFilter, parseTime, unixEpochFilter, timeFilter, rawTimeFrom, timeFrom,
// timeGroup, unixEpochGroup, rawTimeTo, timeTo. Argument-count errors wrap
// sqlutil::ErrorBadArgumentCount() and are marked downstream.
const sqlutil::Macros& AthenaMacros();

// The range widened to whole multiples of alignment since the Unix epoch: From rounded down, To
// rounded up. A zero or negative alignment leaves it as it is.
backend::TimeRange AlignTimeRange(const backend::TimeRange& range, absl::Duration alignment);

// The macros with every query's time range aligned (AlignTimeRange) before they expand, so that
// requests a few seconds apart expand to the same SQL; the macros themselves for a zero alignment.
sqlutil::Macros AlignedMacros(const sqlutil::Macros& macros, absl::Duration alignment);

// The column as a timestamp expression: the column itself for an empty format, "TIMESTAMP col"
// for kDefaultTimeFormat, otherwise "parse_datetime(col,format)" with the format as written.
std::string parseTime(std::string_view column, std::string_view format);

// Prints t in zone with a date-pattern format (yyyy-MM-dd HH:mm:ss, EEEE, MMM, a, Z, ...): each
// of the pattern tokens is turned into its field once, at its first occurrence, in a fixed order
// (see macros.cc); text matching no token prints unchanged.
std::string FormatRawTime(absl::Time t, std::string_view format,
                          absl::TimeZone zone = absl::UTCTimeZone());

}  // namespace tv::athena
