// SQL macros ($__name and $__name(arguments)) and their expansion, plus the interval and duration
// parsing and formatting they share with settings.
//
// Functions are safe to call concurrently; macro functions must be too.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "sdk/data/sqlutil/query.h"

namespace tv::sqlutil {

// Expands one macro: the query (RawSQL holds the text being expanded) and the argument texts.
using MacroFunc =
    std::function<Result<std::string>(const Query& query, const std::vector<std::string>& args)>;
// Macro name (without "$__") -> expander.
using Macros = std::map<std::string, MacroFunc>;

// "unexpected number of arguments", wrapped by the macros that check their argument count.
const Error& ErrorBadArgumentCount();
// "failed to parse macro arguments (missing close bracket?)": a macro's argument list without its
// closing parenthesis.
const Error& ErrorParsingMacroBrackets();

// interval, interval_ms, timeFilter, timeFrom, timeTo, timeGroup, table, column.
const Macros& DefaultMacros();

// Expands every macro of the default table merged with macros (same name replaces) in
// query.RawSQL, longest name first. Returns the expanded text and no error, or the text as far as
// expanded and the first error (a bad pattern, "failed to parse macro arguments (missing close
// bracket?)", or the macro's own error, unchanged). Nested macros double the text at each level,
// so the expansion is bounded: a text that would grow past MaxExpandedLength of the query's
// length stops with a downstream error that matches ErrorExpansionTooLong() ("macro expansion
// too long: the expanded query would exceed N bytes"); the context's error (cancelled or past
// its deadline) stops it too.
std::pair<std::string, Error> Interpolate(const Context& ctx, const Query& query,
                                          const Macros& macros);

// The sentinel of an expansion stopped by its bound.
const Error& ErrorExpansionTooLong();
// The longest expanded text for a query of the given length: 64 times it, at least 4 MiB.
size_t MaxExpandedLength(size_t input_length);

// The argument list after a macro name: text must start right after the name. Returns the
// arguments and the number of bytes consumed (0 and no arguments when text does not start with
// "("). Error: "failed to parse macro arguments (missing close bracket?)".
Error ParseMacroArgs(std::string_view text, std::vector<std::string>* args, size_t* consumed);

// Reads "<digits>d|w|M|y" or the standard duration syntax (1h30m, 1.5s, -2ms, 0). ParseInterval
// turns the calendar units into the distance from now to now plus that many days, weeks, months
// or years in the local zone; ParseDuration uses fixed lengths (d = 24h, w = 168h, M = 30.4375d,
// y = 365.25d). Every error is marked downstream: "empty input", the number parser's error, the
// duration parser's error, or "time: duration out of range %q" when the result does not fit in a
// signed 64-bit count of nanoseconds.
Result<absl::Duration> ParseInterval(std::string_view text);
// ParseDuration is the core's, with its errors marked downstream.
Result<absl::Duration> ParseDuration(std::string_view text);
// ParseInterval measured from a given instant in a given zone (for tests).
Result<absl::Duration> ParseIntervalAt(std::string_view text, absl::Time now, absl::TimeZone zone);

// The standard duration syntax alone (the core's).
using ::tv::ParseStandardDuration;

// The largest whole unit: "2y" (365-day years), "3d", "5h", "1m", "59s", "500ms"; "1ms" below
// one millisecond (zero and negative durations included).
std::string FormatInterval(absl::Duration d);

}  // namespace tv::sqlutil
