/*
 * Runs a Python trace collector as a child process and reads back the spans it writes. Start makes
 * a temporary directory, spawns the script with an output path inside it, and takes the port from
 * the first line the child prints. After that the file is the sole channel for spans: each call to
 * Spans parses it from the beginning, and WaitFor repeats that until a predicate holds. The
 * destructor ends the child before it removes the file and the directory.
 */
#include "collector.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json_read.h"
#include "tests/test_paths.h"

extern char** environ;

namespace tv::fakes {

namespace {

// Strings lose their JSON quotes, so the string "5" and the number 5 both become the text 5.
std::string ValueText(simdjson::dom::element e) {
  if (e.is_string()) return std::string(e.get_string().value());
  return json::Minify(e);
}

// A value that is not an object gives an empty map; a repeated key keeps its last value.
std::map<std::string, std::string> Map(simdjson::dom::element e) {
  std::map<std::string, std::string> out;
  if (!e.is_object()) return out;
  for (auto [k, v] : e.get_object()) out[std::string(k)] = ValueText(v);
  return out;
}

// A missing member and one that is not a string both give "".
std::string Str(simdjson::dom::object o, const char* key) {
  auto v = json::Field(o, key);
  return v && v->is_string() ? std::string(v->get_string().value()) : "";
}

}  // namespace

Result<std::unique_ptr<OtlpCollector>> OtlpCollector::Start() {
  // Owned from the start, so an early return runs the destructor, which cleans up whatever has
  // been set so far.
  std::unique_ptr<OtlpCollector> c(new OtlpCollector());
  char tmpl[] = "/tmp/otlp-collector-XXXXXX";
  if (!mkdtemp(tmpl)) return Errorf("mkdtemp: %s", std::strerror(errno));
  c->dir_ = tmpl;
  c->out_path_ = c->dir_ + "/spans.jsonl";
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 makes as
  // its stdout.
  if (pipe2(out, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string py = "/usr/bin/python3",
              script = tv::testpaths::Source("tests/fakes/otlp/collector.py"),
              descriptor = tv::testpaths::Build("proto/gen/otlp_descriptor.pb");
  std::vector<char*> argv = {py.data(), script.data(), descriptor.data(), c->out_path_.data(),
                             nullptr};
  int rc = posix_spawn(&c->pid_, py.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must go before the read loop, or a child that exits without printing
  // would never produce end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    // Keeps the destructor from signalling a process that was never started.
    c->pid_ = -1;
    return Errorf("start collector: %s", std::strerror(rc));
  }
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  close(out[0]);
  if (line.empty()) return Error::New("collector did not report its port");
  c->address_ = "127.0.0.1:" + line;
  return c;
}

OtlpCollector::~OtlpCollector() {
  // With a pid of -1, kill would address every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    // Reaps the child so that no zombie remains; a wait interrupted by a signal is repeated.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!out_path_.empty()) unlink(out_path_.c_str());
  // rmdir needs an empty directory, hence the unlink first.
  if (!dir_.empty()) rmdir(dir_.c_str());
}

std::vector<CollectedSpan> OtlpCollector::Spans() const {
  std::vector<CollectedSpan> spans;
  std::ifstream in(out_path_);
  std::string line;
  simdjson::dom::parser parser;
  while (std::getline(in, line)) {
    auto doc = json::Parse(parser, line);
    if (!doc.ok() || !doc->is_object()) continue;  // a line still being written
    auto o = doc->get_object().value();
    CollectedSpan s;
    s.trace_id = Str(o, "traceId");
    s.span_id = Str(o, "spanId");
    s.parent_span_id = Str(o, "parentSpanId");
    s.trace_state = Str(o, "traceState");
    s.name = Str(o, "name");
    s.kind = Str(o, "kind");
    // Numbers above the signed 64-bit range can be read only as unsigned, so both forms are tried.
    // A missing or non-integer time stays 0.
    if (auto v = json::Field(o, "start"); v && v->is_uint64()) s.start = v->get_uint64().value();
    if (auto v = json::Field(o, "start"); v && v->is_int64()) s.start = v->get_int64().value();
    if (auto v = json::Field(o, "end"); v && v->is_uint64()) s.end = v->get_uint64().value();
    if (auto v = json::Field(o, "end"); v && v->is_int64()) s.end = v->get_int64().value();
    if (auto v = json::Field(o, "attributes")) s.attributes = Map(*v);
    if (auto v = json::Field(o, "resource")) s.resource = Map(*v);
    if (auto v = json::Field(o, "status"); v && v->is_object()) {
      s.status_code = Str(v->get_object().value(), "code");
      s.status_message = Str(v->get_object().value(), "message");
    }
    if (auto v = json::Field(o, "events"); v && v->is_array()) {
      for (auto e : v->get_array()) s.events.push_back(ValueText(e));
    }
    s.scope = Str(o, "scope");
    spans.push_back(std::move(s));
  }
  return spans;
}

bool OtlpCollector::WaitFor(const std::function<bool(const std::vector<CollectedSpan>&)>& pred,
                            std::chrono::milliseconds timeout) const {
  // The predicate runs before the clock is checked, so it is tried at least once even with a zero
  // timeout. With 120 ms and a quick predicate, the checks fall at about 0, 50, 100 and 150 ms,
  // and the last one returns false.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred(Spans())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tv::fakes
