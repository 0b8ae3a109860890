// athena-local's request handling over arbitrary bytes: a request's headers and body through the
// signature check, bodies through each operation of the JSON protocol, and Range headers over a
// result's CSV object. Never crashes; every answer is one JSON document (an S3 request's one XML
// error); no request gets past the signature check without the secret; a byte range of the
// object is the same bytes as the whole object holds there.
//
// Input: the first byte picks the operation for the body after it. The same bytes, read as
// "Name: value" header lines, an empty line and a body, make a signed-looking request, in which
// $DATE and $DAY stand for the current X-Amz-Date and its day (so that requests reach the
// signature comparison); $ID stands for a finished query's ID and $PREFIX for its first eight
// characters (as in its page tokens). A first line "GET PATH" or "HEAD PATH" makes it an S3
// request (its object is at /athena-local-results/primary/$ID.csv). The first line is also the
// Range header read over the result's object.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "simdjson.h"
#include "tools/athena-local/engine.h"
#include "tools/athena-local/objects.h"
#include "tools/athena-local/service.h"

namespace {

using namespace tv::athenalocal;

constexpr std::string_view kOperations[] = {
    "StartQueryExecution", "GetQueryExecution", "StopQueryExecution", "GetQueryResults",
    "ListDataCatalogs",    "ListDatabases",     "ListWorkGroups",     "GetWorkGroup",
    "ListTableMetadata",   "GetTableMetadata",  "NoSuchOperation",    "BatchGetQueryExecution",
};

const Keys kKeys{"AKIDFUZZ", "fuzz-secret"};

// A started engine over a folder with one database, holding one finished result of 2,500 rows
// for the reading operations. Queries are started on a fresh engine without workers instead, so
// that they neither run nor pile up.
struct Fixture {
  std::string dir;
  std::unique_ptr<Engine> engine;
  std::string id;
  std::shared_ptr<const ResultSet> result;
  std::string csv;  // the result's whole CSV object
};

Fixture& Shared() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    char tmpl[] = "/tmp/athena-local-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    f->dir = tmpl;
    sqlite3* db = nullptr;
    if (sqlite3_open((f->dir + "/shop.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    const char* sql =
        "CREATE TABLE orders (id BIGINT, ts TIMESTAMP, amount DOUBLE, note VARCHAR, paid BOOLEAN);"
        "CREATE VIEW big AS SELECT * FROM orders WHERE amount > 100;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499) "
        "INSERT INTO orders SELECT i, '2024-05-01 00:00:00.000', i * 0.5, 'a\"\\'||char(10), i % 2 "
        "FROM n;";
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    EngineOptions opts;
    opts.data_dir = f->dir;
    opts.workers = 1;
    f->engine = std::make_unique<Engine>(opts);
    if (f->engine->Start()) std::abort();
    StartRequest start;
    start.query = "SELECT * FROM orders ORDER BY id";
    start.database = "shop";
    auto id = f->engine->StartQuery(start);
    if (!std::holds_alternative<std::string>(id)) std::abort();
    f->id = std::get<std::string>(id);
    for (;;) {
      auto got = f->engine->Get(f->id);
      if (std::get<Execution>(got).state == QueryState::kSucceeded) break;
      if (IsFinished(std::get<Execution>(got).state)) std::abort();
      usleep(1000);
    }
    auto object =
        f->engine->ResultObjectAt(std::get<Execution>(f->engine->Get(f->id)).output_location);
    if (!object) std::abort();
    f->result = object->result;
    f->result->AppendCsv(0, f->result->CsvSize(), &f->csv);
    if (f->csv.size() != f->result->CsvSize()) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Shared().dir, ec);
    });
    return f;
  }();
  return *f;
}

void CheckAnswer(const HttpResponse& r) {
  if (r.content_type == "application/xml") {
    if (r.status != 400 && r.status != 403 && r.status != 404 && r.status != 416 &&
        r.status != 503) {
      std::abort();
    }
    std::string_view x = r.body;
    if (!x.starts_with("<?xml") || !x.ends_with("</Error>") ||
        x.find("<Code>") == std::string_view::npos) {
      std::abort();
    }
    return;
  }
  if (r.status != 200 && r.status != 400 && r.status != 404 && r.status != 500) std::abort();
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(r.body.data(), r.body.size()).get(doc) != simdjson::SUCCESS) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = Shared();
  absl::Time now = absl::Now();
  std::string text =
      absl::StrReplaceAll(absl::string_view(reinterpret_cast<const char*>(data), size),
                          {{"$DATE", absl::FormatTime("%Y%m%dT%H%M%SZ", now, absl::UTCTimeZone())},
                           {"$DAY", absl::FormatTime("%Y%m%d", now, absl::UTCTimeZone())},
                           {"$ID", f.id},
                           {"$PREFIX", f.id.substr(0, 8)}});

  if (!text.empty()) {
    std::string_view op = kOperations[static_cast<unsigned char>(text[0]) % std::size(kOperations)];
    std::string_view body = std::string_view(text).substr(1);
    if (op == "StartQueryExecution") {
      EngineOptions opts;
      opts.data_dir = f.dir;
      Engine idle(opts);
      Service service(&idle, kKeys);
      CheckAnswer(service.Dispatch(op, body));
    } else {
      Service service(f.engine.get(), kKeys);
      CheckAnswer(service.Dispatch(op, body));
    }
  }

  std::string_view rest = text;
  std::string_view first_line = rest.substr(0, rest.find('\n'));
  const uint64_t object_size = f.result->CsvSize();
  RangeRequest range = ParseRange(first_line, object_size);
  if (range.kind == RangeRequest::kPart) {
    if (range.first > range.last || range.last >= object_size) std::abort();
    // A piece of the range, from an offset inside it, as the server streams it.
    uint64_t len = range.last - range.first + 1;
    uint64_t skip = len > 1 ? static_cast<uint64_t>(text.size()) % len : 0;
    std::string got;
    f.result->AppendCsv(range.first + skip, len - skip, &got);
    if (std::string_view(got) != std::string_view(f.csv).substr(range.first + skip, len - skip))
      std::abort();
  }

  HttpRequest req;
  req.method = "POST";
  req.path = "/";
  for (std::string_view method : {"GET ", "HEAD "}) {
    if (first_line.starts_with(method)) {
      req.method = std::string(method.substr(0, method.size() - 1));
      req.path = std::string(first_line.substr(method.size()));
      rest.remove_prefix(std::min(rest.size(), first_line.size() + 1));
    }
  }
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  req.body = std::string(rest);
  Service service(f.engine.get(), kKeys);
  HttpResponse r = service.Handle(req);
  CheckAnswer(r);
  // A request the fuzzer could not have signed.
  if (r.status == 200 || r.status == 206 || r.stream) std::abort();
  return 0;
}
