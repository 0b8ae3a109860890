// The text exposition read back by an independent parser (Debian's python3-prometheus-client).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "core/json_read.h"
#include "sdk/metrics/process.h"
#include "sdk/metrics/registry.h"

namespace tv::metrics {
namespace {

// Absolute, so the availability check and the real run use the same interpreter whatever PATH
// holds.
constexpr const char* kPython = "/usr/bin/python3";

// Parses the file given as argument; prints one JSON document with every family and sample, and
// checks that every "le" text is what the peer itself would write for that bound.
constexpr const char* kScript = R"PY(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
from prometheus_client.utils import floatToGoString
text = open(sys.argv[1], encoding="utf-8").read()
out = []
for fam in text_string_to_metric_families(text):
    samples = []
    for s in fam.samples:
        if "le" in s.labels:
            go = floatToGoString(float(s.labels["le"]))
            if go.endswith(".0"):
                go = go[:-2]
            if go != s.labels["le"]:
                raise SystemExit("le text %r differs from %r" % (s.labels["le"], go))
        v = s.value
        samples.append({"name": s.name, "labels": s.labels,
                        "value": "NaN" if v != v else repr(float(v))})
    out.append({"name": fam.name, "type": fam.type, "help": fam.documentation,
                "samples": samples})
print(json.dumps(out))
)PY";

// Relies on the shell's exit status: a missing interpreter and a missing module both give a
// nonzero status, so the caller can't tell them apart. The output is discarded to keep the test
// log quiet.
bool PeerAvailable() {
  std::string cmd = std::string(kPython) + " -c 'import prometheus_client' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Writes the exposition and kScript to two temporary files, runs the interpreter on them and
// returns all it printed. On success that is the JSON which ParsePeer reads. The EXPECT checks
// record failures without leaving the function, so after a failed run the result is the error text
// instead.
std::string RunPeer(const std::string& text) {
  // mkstemp overwrites the X characters with the name it chose, so this must be a writable array;
  // the command and unlink below then use the real name.
  char path[] = "/tmp/metrics_peer_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  char script_path[] = "/tmp/metrics_peer_py_XXXXXX";
  int sfd = mkstemp(script_path);
  std::string script = kScript;
  EXPECT_EQ(write(sfd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(sfd);
  // stderr is merged into the pipe so that a Python traceback, or the script's message about a
  // differing "le" text, ends up in out and is shown when the exit status is checked.
  std::string cmd = std::string(kPython) + " " + script_path + " " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the child to finish, so the files are unlinked only after the script has
    // read them.
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << out;
  }
  unlink(path);
  unlink(script_path);
  return out;
}

// One sample together with its family's metadata, repeated in each sample so that a single lookup
// by key is enough for the checks.
struct PeerSample {
  std::string family, type, help;
  double value = 0;
};

// Key: sample name plus sorted labels "name{a=x,b=y}".
std::map<std::string, PeerSample> ParsePeer(const std::string& json_text) {
  std::map<std::string, PeerSample> out;
  // DOM elements refer to memory held by the parser, so it has to live as long as the loops below;
  // whatever goes into the result is copied into std::string.
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, json_text);
  EXPECT_TRUE(doc.ok()) << json_text;
  if (!doc.ok()) return out;
  // A missing or non-string member marks the test as failed but yields an empty string, so the
  // remaining samples are still collected.
  auto str = [](simdjson::dom::element e, const char* key) {
    std::string_view v;
    if (e[key].get(v)) ADD_FAILURE() << "missing " << key;
    return std::string(v);
  };
  simdjson::dom::array fams;
  if ((*doc).get(fams)) {
    ADD_FAILURE() << json_text;
    return out;
  }
  for (simdjson::dom::element fam : fams) {
    std::string family = str(fam, "name"), type = str(fam, "type"), help = str(fam, "help");
    simdjson::dom::array samples;
    if (fam["samples"].get(samples)) continue;
    for (simdjson::dom::element s : samples) {
      // The ordered map makes the key independent of the order in which labels were written: le
      // comes before method in either case.
      std::map<std::string, std::string> labels;
      simdjson::dom::object lo;
      if (s["labels"].get(lo)) continue;
      for (auto field : lo) {
        std::string_view v;
        if (!field.value.get(v)) labels[std::string(field.key)] = std::string(v);
      }
      std::string key = str(s, "name") + "{";
      // Every label is followed by a comma, the last one too, so keys look like "x{a=1,b=2,}" and
      // a sample without labels gives "x{}". Label values go in unescaped.
      for (const auto& [k, v] : labels) key += k + "=" + v + ",";
      key += "}";
      std::string value = str(s, "value");
      // Values travel as text because standard JSON has no NaN or infinity. Python's repr gives
      // "inf", which strtod accepts, and its finite output reads back as the same double. A
      // repeated key would overwrite the earlier sample.
      out[key] = {family, type, help, value == "NaN" ? NAN : std::strtod(value.c_str(), nullptr)};
    }
  }
  return out;
}

// Registers metrics of several kinds, sets known values, and compares what the peer read from the
// gathered text with hand-computed results. Without the peer the test is skipped, but when the CI
// variable is set, whatever its value, it fails, so the check can't silently vanish there.
TEST(PeerTest, PythonClientParsesEveryKind) {
  if (!PeerAvailable()) {
    if (std::getenv("CI")) FAIL() << kPython << " lacks prometheus_client";
    GTEST_SKIP() << kPython << " lacks prometheus_client";
  }
  Registry r;
  // The name parts are joined with underscores. The peer drops "_total" from a counter's family
  // name but keeps it on the sample, hence the two spellings in the table below. The help text has
  // a backslash and a newline to exercise escaping.
  auto requests = NewCounterVec({.namespace_name = "tavolin",
                                 .subsystem = "plugin",
                                 .name = "request_total",
                                 .help = "Requests with \\ and\nnewline"},
                                {"endpoint", "status"});
  auto temp = NewGauge({.name = "peer_temperature", .help = "t", .const_labels = {{"zone", "eu"}}});
  auto odd = NewGaugeVec({.name = "peer_odd", .help = "odd values"}, {"k"});
  auto latency = NewHistogramVec({.name = "peer_latency_seconds", .help = "latency"}, {"method"});
  // The bounds double from 128 up to 128 * 2^26 = 8589934592, the "8.589934592e+09" bucket below.
  // Native histogram options are set as well, and the classic buckets are still expected in the
  // text.
  auto sizes = NewHistogram({.namespace_name = "plugins",
                             .name = "datasource_response_size_bytes",
                             .help = "sizes",
                             .buckets = ExponentialBuckets(128, 2, 27),
                             .native_histogram_bucket_factor = 1.1,
                             .native_histogram_max_bucket_number = 100,
                             .native_histogram_min_reset_duration = absl::Hours(1)});
  r.MustRegister({requests, temp, odd, latency, sizes, NewProcessCollector()});

  // The quote, backslash and newline need escaping in a label value, while the non-ASCII
  // characters must survive as UTF-8.
  const std::string tricky = "a\"b\\c\nd é ✓";
  requests->WithLabelValues({tricky, "ok"}).Add(3);
  requests->WithLabelValues({"queryData", "error"}).Add(1.5);
  temp->Set(-2.5);
  odd->WithLabelValues({"big"}).Set(1234567890123.0);
  odd->WithLabelValues({"tiny"}).Set(1.5e-7);
  odd->WithLabelValues({"inf"}).Set(INFINITY);
  odd->WithLabelValues({"nan"}).Set(NAN);
  // Buckets are cumulative: 0.001 counts from le=0.005 on, the two 0.3 from le=0.5, and 20 only in
  // +Inf, which gives 1, 1, 3, 3, 4 in the table.
  for (double v : {0.001, 0.3, 0.3, 20.0}) latency->WithLabelValues({"GET"}).Observe(v);
  // 100 fits the first bucket; 5000000 lies between 4194304 and 8388608, so the count goes from 1
  // to 2 there.
  sizes->Observe(100);
  sizes->Observe(5000000);

  auto text = GatherText(r);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  auto got = ParsePeer(RunPeer(*text));

  struct Want {
    std::string key, family, type;
    double value;
  } wants[] = {
      {"tavolin_plugin_request_total{endpoint=" + tricky + ",status=ok,}", "tavolin_plugin_request",
       "counter", 3},
      {"tavolin_plugin_request_total{endpoint=queryData,status=error,}", "tavolin_plugin_request",
       "counter", 1.5},
      {"peer_temperature{zone=eu,}", "peer_temperature", "gauge", -2.5},
      {"peer_odd{k=big,}", "peer_odd", "gauge", 1234567890123.0},
      {"peer_odd{k=tiny,}", "peer_odd", "gauge", 1.5e-7},
      {"peer_odd{k=inf,}", "peer_odd", "gauge", INFINITY},
      {"peer_odd{k=nan,}", "peer_odd", "gauge", NAN},
      {"peer_latency_seconds_bucket{le=0.005,method=GET,}", "peer_latency_seconds", "histogram", 1},
      {"peer_latency_seconds_bucket{le=0.25,method=GET,}", "peer_latency_seconds", "histogram", 1},
      {"peer_latency_seconds_bucket{le=0.5,method=GET,}", "peer_latency_seconds", "histogram", 3},
      {"peer_latency_seconds_bucket{le=10,method=GET,}", "peer_latency_seconds", "histogram", 3},
      {"peer_latency_seconds_bucket{le=+Inf,method=GET,}", "peer_latency_seconds", "histogram", 4},
      {"peer_latency_seconds_count{method=GET,}", "peer_latency_seconds", "histogram", 4},
      {"peer_latency_seconds_sum{method=GET,}", "peer_latency_seconds", "histogram", 20.601},
      {"plugins_datasource_response_size_bytes_bucket{le=128,}",
       "plugins_datasource_response_size_bytes", "histogram", 1},
      {"plugins_datasource_response_size_bytes_bucket{le=4.194304e+06,}",
       "plugins_datasource_response_size_bytes", "histogram", 1},
      {"plugins_datasource_response_size_bytes_bucket{le=8.388608e+06,}",
       "plugins_datasource_response_size_bytes", "histogram", 2},
      {"plugins_datasource_response_size_bytes_bucket{le=8.589934592e+09,}",
       "plugins_datasource_response_size_bytes", "histogram", 2},
      {"plugins_datasource_response_size_bytes_count{}", "plugins_datasource_response_size_bytes",
       "histogram", 2},
  };
  for (const auto& w : wants) {
    auto it = got.find(w.key);
    // Must be fatal, since the iterator is dereferenced next.
    ASSERT_NE(it, got.end()) << w.key << "\n" << *text;
    EXPECT_EQ(it->second.family, w.family) << w.key;
    EXPECT_EQ(it->second.type, w.type) << w.key;
    // NaN never equals itself, so it needs its own check.
    if (std::isnan(w.value)) {
      EXPECT_TRUE(std::isnan(it->second.value)) << w.key;
    } else {
      // Allows a few units of rounding, which the sum 0.001 + 0.3 + 0.3 + 20 may need.
      EXPECT_DOUBLE_EQ(it->second.value, w.value) << w.key;
    }
  }
  EXPECT_EQ(got["tavolin_plugin_request_total{endpoint=queryData,status=error,}"].help,
            "Requests with \\ and\nnewline");
  // 27 finite buckets and +Inf.
  int size_buckets = 0;
  for (const auto& [k, s] : got) {
    if (k.rfind("plugins_datasource_response_size_bytes_bucket", 0) == 0) size_buckets++;
  }
  EXPECT_EQ(size_buckets, 28);

  // These figures come from the running process, so only lower bounds can be checked.
  for (const char* n : {"process_cpu_seconds_total{}", "process_resident_memory_bytes{}",
                        "process_virtual_memory_bytes{}", "process_open_fds{}",
                        "process_max_fds{}", "process_start_time_seconds{}", "process_threads{}"}) {
    // Checked first because operator[] would insert an empty sample for a missing name.
    ASSERT_TRUE(got.count(n)) << n;
    // CPU time may still round to 0 in a fresh process.
    EXPECT_GE(got[n].value, std::string(n).rfind("process_cpu", 0) == 0 ? 0 : 1) << n;
  }
  EXPECT_EQ(got["process_cpu_seconds_total{}"].type, "counter");
  EXPECT_EQ(got["process_threads{}"].type, "gauge");
  EXPECT_EQ(got["process_threads{}"].help, "Number of OS threads in the process.");
}

}  // namespace
}  // namespace tv::metrics
