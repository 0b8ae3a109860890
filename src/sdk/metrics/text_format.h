// The Prometheus text exposition format, version 0.0.4.
//
// Per family: "# HELP name help" (backslash and newline escaped), "# TYPE name type", then one
// line per sample: the name, the labels in braces (backslash, double quote and newline escaped in
// values; no braces without labels) and the value. Histograms write name_bucket lines with an
// "le" label per bound and a final le="+Inf" bucket, then name_sum and name_count. Numbers are
// written in the shortest form that reads back exactly: 0, 1, -1, 0.25, 100000, 1e+06,
// 1.5e-05, +Inf, -Inf, NaN.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "sdk/metrics/metrics.h"

namespace tv::metrics {

// The content type of the format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends the family to out. A family without a name or without samples is an error (nothing is
// appended then).
Error WriteTextFamily(const MetricFamily& mf, std::string& out);

// Number text of the format.
std::string FormatValue(double v);

}  // namespace tv::metrics
