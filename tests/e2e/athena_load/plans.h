// Scripted Athena results of the load, fault and cancellation tests: each query "SELECT * FROM
// t<i>" has its own rows, so that an answer for one query carrying another one's rows shows.
// The rows of query i are (id bigint, name varchar, v double) = (i * 100000 + j, "r<i>-<j>",
// j + 0.25) for j from 0, with a missing name every seventh row.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/json_read.h"
#include "simdjson.h"

namespace tv::athena_load {

inline std::string TableSQL(int i) { return absl::StrCat("SELECT * FROM t", i); }

// The plan of query i: `rows` rows served `page_size` to a page (the header row included),
// after the given states (JSON array text).
inline std::string Plan(int i, int rows, int page_size,
                        const std::string& states = R"(["SUCCEEDED"])") {
  std::vector<std::string> out;
  out.reserve(rows);
  for (int j = 0; j < rows; ++j) {
    out.push_back(
        absl::StrCat("[\"", int64_t{i} * 100000 + j, "\", ",
                     j % 7 == 3 ? std::string("null") : absl::StrCat("\"r", i, "-", j, "\""),
                     ", \"", j, ".25\"]"));
  }
  return absl::StrCat(R"({"sql": ")", TableSQL(i), R"(", "states": )", states,
                      R"(, "columns": [{"Name": "id", "Type": "bigint"},
      {"Name": "name", "Type": "varchar"}, {"Name": "v", "Type": "double"}],
      "page_size": )",
                      page_size, R"(, "rows": [)", absl::StrJoin(out, ","), "]}");
}

// The frame's "data.values" that the first `rows` rows of query i give, minified.
inline std::string WantValues(int i, int rows) {
  std::vector<std::string> ids, names, vs;
  for (int j = 0; j < rows; ++j) {
    ids.push_back(absl::StrCat(int64_t{i} * 100000 + j));
    names.push_back(j % 7 == 3 ? std::string("null") : absl::StrCat("\"r", i, "-", j, "\""));
    vs.push_back(absl::StrCat(j, ".25"));
  }
  return absl::StrCat("[[", absl::StrJoin(ids, ","), "],[", absl::StrJoin(names, ","), "],[",
                      absl::StrJoin(vs, ","), "]]");
}

// A JSON frame's members the tests read.
struct FrameView {
  std::string values;  // "data.values", minified ("" when absent)
  std::string status;  // "schema.meta.custom.status"
  std::string query_id;
  std::vector<std::string> notices;
  bool ok = false;  // the frame parsed
};

inline FrameView ReadFrame(std::string_view frame) {
  FrameView v;
  simdjson::dom::parser p;
  auto doc = json::Parse(p, frame);
  if (!doc.ok()) return v;
  v.ok = true;
  simdjson::dom::element root = *doc;
  if (auto values = root.at_pointer("/data/values"); !values.error()) {
    v.values = json::Minify(values.value());
  }
  std::string_view s;
  if (root.at_pointer("/schema/meta/custom/status").get(s) == simdjson::SUCCESS) v.status = s;
  if (root.at_pointer("/schema/meta/custom/queryID").get(s) == simdjson::SUCCESS) v.query_id = s;
  simdjson::dom::array notices;
  if (root.at_pointer("/schema/meta/notices").get(notices) == simdjson::SUCCESS) {
    for (simdjson::dom::element n : notices) {
      if (n["text"].get(s) == simdjson::SUCCESS) v.notices.emplace_back(s);
    }
  }
  return v;
}

// The n-th status request of a load test asks about one of the queries started so far (index and
// query ID), spread over them by a large prime; waits until at least one has started.
inline std::pair<int, std::string> PickStarted(std::mutex& mu, const std::vector<int>& started,
                                               const std::vector<std::string>& ids, int n) {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!started.empty()) {
        int i = started[static_cast<size_t>(n * 7919) % started.size()];
        return {i, ids[static_cast<size_t>(i)]};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tv::athena_load
