/*
 * Writes metric families as lines of text appended to a caller's string. WriteTextFamily emits the
 * two header lines, then sends each value through AppendSample, which joins name, suffix, labels
 * and number; a histogram expands into several such lines. Escaping and number formatting happen
 * on the way, and only the two checks at the start return an error.
 */
#include "sdk/metrics/text_format.h"

#include <cmath>

#include "core/text.h"

namespace tv::metrics {
namespace {

// With quote set, a double quote is escaped too, since it would end a label value; help text is
// not quoted and keeps it. Going byte by byte works for UTF-8, whose multi-byte sequences contain
// no ASCII bytes.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// name+suffix{labels[,extra="extra_value"]} value
void AppendSample(std::string& out, const std::string& name, std::string_view suffix,
                  const Metric& m, std::string_view extra_name, double extra_value,
                  double value) {
  out += name;
  out += suffix;
  // An empty extra_name means no extra label, and extra_value is then ignored.
  if (!m.labels.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (const auto& lp : m.labels) {
      if (!first) out += ',';
      first = false;
      out += lp.name;
      out += "=\"";
      AppendEscaped(out, lp.value, true);
      out += '"';
    }
    if (!extra_name.empty()) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      out += FormatValue(extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

}  // namespace

std::string FormatValue(double v) {
  if (v == 0) return "0";  // also -0
  if (v == 1) return "1";
  if (v == -1) return "-1";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return FormatFloat(v);
}

Error WriteTextFamily(const MetricFamily& mf, std::string& out) {
  if (mf.name.empty()) return Error::New("metric family has no name");
  if (mf.metrics.empty()) return Errorf("metric family %s has no metrics", mf.name);
  out += "# HELP ";
  out += mf.name;
  out += ' ';
  AppendEscaped(out, mf.help, false);
  out += "\n# TYPE ";
  out += mf.name;
  out += ' ';
  out += MetricTypeName(mf.type);
  out += '\n';
  for (const Metric& m : mf.metrics) {
    if (mf.type != MetricType::kHistogram) {
      AppendSample(out, mf.name, "", m, "", 0, m.value);
      continue;
    }
    bool inf_seen = false;
    for (const Bucket& b : m.buckets) {
      AppendSample(out, mf.name, "_bucket", m, "le", b.upper_bound,
                   static_cast<double>(b.cumulative_count));
      if (std::isinf(b.upper_bound) && b.upper_bound > 0) inf_seen = true;
    }
    // The +Inf bucket stands for the total count. With a single bucket of bound 0.5 and count 3
    // and a sample_count of 5, this adds an le="+Inf" line with 5.
    if (!inf_seen) {
      AppendSample(out, mf.name, "_bucket", m, "le", INFINITY,
                   static_cast<double>(m.sample_count));
    }
    AppendSample(out, mf.name, "_sum", m, "", 0, m.sample_sum);
    AppendSample(out, mf.name, "_count", m, "", 0, static_cast<double>(m.sample_count));
  }
  return Error();
}

}  // namespace tv::metrics
