/*
 * Runs the fake AWS endpoint as a Python child process and talks to it over loopback HTTP. Start()
 * learns the port from the child's first output line and builds the base URL that the control
 * calls use to set a script or fetch the request log. The log is parsed into self-contained
 * records, whose JSON pointer lookups parse the stored body afresh on each call. Destroying the
 * object ends the child.
 */
#include "tests/fakes/aws/fake_aws.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/json_read.h"
#include "sdk/backend/httpclient/client.h"
#include "simdjson.h"

namespace tv::aws::testing {

Result<std::unique_ptr<FakeAWS>> FakeAWS::Start(const std::string& python,
                                                const std::string& script) {
  int fds[2];
  if (pipe(fds) != 0) return Error::New("pipe failed");
  pid_t pid = fork();
  if (pid < 0) return Error::New("fork failed");
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // Port 0 is passed, and the port really used comes back as a line such as "PORT 40123".
    execl(python.c_str(), python.c_str(), script.c_str(), "--port", "0", (char*)nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // Without this close the parent would hold a write end itself, and the read loop would hang if
  // the child died silently.
  close(fds[1]);
  std::unique_ptr<FakeAWS> f(new FakeAWS());
  // Set before the port is read, so that an early error return destroys f and thereby stops and
  // reaps the child.
  f->pid_ = pid;
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  int port = 0;
  if (sscanf(line.c_str(), "PORT %d", &port) != 1 || port <= 0) {
    return Error::New("fake AWS did not start: " + line);
  }
  f->url_ = "http://127.0.0.1:" + std::to_string(port);
  return f;
}

FakeAWS::~FakeAWS() {
  if (pid_ > 0) {
    // The guard matters, as kill() with 0 or a negative pid signals whole process groups.
    // waitpid() then blocks until the child is gone.
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

Error FakeAWS::SetScript(const std::string& json) {
  auto client = httpclient::New();
  if (!client.ok()) return client.error();
  httpclient::Request req;
  req.method = "POST";
  req.url = url_ + "/__control/script";
  req.body = json;
  auto resp = client.value()->Do(std::move(req));
  if (!resp.ok()) return resp.error();
  auto body = resp.value()->ReadBody();
  if (resp.value()->status != 200) return Error::New("set script failed: " + body.value());
  return Error();
}

Result<std::string> FakeAWS::Requests() {
  auto client = httpclient::New();
  if (!client.ok()) return client.error();
  auto resp = client.value()->Get(Context::Background(), url_ + "/__control/requests");
  if (!resp.ok()) return resp.error();
  return resp.value()->ReadBody();
}

std::optional<std::string> ReceivedRequest::Str(std::string_view pointer) const {
  simdjson::dom::parser p;
  auto doc = json::Parse(p, body);
  if (!doc.ok()) return std::nullopt;
  auto v = doc->at_pointer(pointer);
  if (v.error() || !v.is_string()) return std::nullopt;
  return std::string(v.get_string().value());
}

// True for a member that is null, where Str() gives nullopt.
bool ReceivedRequest::Has(std::string_view pointer) const {
  simdjson::dom::parser p;
  auto doc = json::Parse(p, body);
  return doc.ok() && !doc->at_pointer(pointer).error();
}

// Strings keep their quotes, so an empty string reads as two quote characters and an absent value
// as "".
std::string ReceivedRequest::Raw(std::string_view pointer) const {
  simdjson::dom::parser p;
  auto doc = json::Parse(p, body);
  if (!doc.ok()) return "";
  auto v = doc->at_pointer(pointer);
  return v.error() ? "" : json::Minify(v.value());
}

Result<std::vector<ReceivedRequest>> FakeAWS::ReceivedRequests() {
  auto text = Requests();
  if (!text.ok()) return text.error();
  simdjson::dom::parser p;
  auto doc = json::Parse(p, *text);
  if (!doc.ok()) return doc.error();
  simdjson::dom::array entries;
  if (doc->get_array().get(entries)) return Error::New("request log is not an array");
  // Members are looked up on results, so an absent one reads as empty instead of throwing.
  using Looked = simdjson::simdjson_result<simdjson::dom::element>;
  auto str = [](Looked v) {
    std::string_view s;
    return v.get_string().get(s) ? std::string() : std::string(s);
  };
  auto plain = [](simdjson::dom::element v) {
    std::string_view s;
    return v.get_string().get(s) ? std::string() : std::string(s);
  };
  auto texts = [&](Looked v, std::map<std::string, std::string>& out) {
    simdjson::dom::object o;
    if (v.get_object().get(o)) return;
    for (auto [k, x] : o) {
      if (x.is_string()) out[std::string(k)] = plain(x);
    }
  };
  std::vector<ReceivedRequest> out;
  for (simdjson::dom::element e : entries) {
    ReceivedRequest r;
    r.target = str(e["target"]);
    // "X.GetY" gives "GetY". Without a dot, npos + 1 wraps to 0 and the whole target is kept.
    r.operation = r.target.substr(r.target.find('.') + 1);
    // S3 requests name their operation ("GetObject") in the log.
    if (std::string op = str(e["operation"]); !op.empty()) r.operation = std::move(op);
    r.bucket = str(e["bucket"]);
    r.key = str(e["key"]);
    if (e["range"].is_string()) r.range = str(e["range"]);
    r.action = str(e["action"]);
    r.path = str(e["path"]);
    r.method = str(e["method"]);
    r.body = str(e["body"]);
    r.signature = str(e["signature"]);
    if (e["time_ms"].get(r.time_ms) != simdjson::SUCCESS) r.time_ms = 0;
    simdjson::dom::array validation;
    if (!e["validation"].get_array().get(validation)) {
      for (simdjson::dom::element v : validation) r.validation += plain(v);
    }
    // A missing "scope" passes its error on to the inner lookup, so both fields end up empty.
    r.region = str(e["scope"]["region"]);
    r.service = str(e["scope"]["service"]);
    texts(e["params"], r.params);
    texts(e["headers"], r.headers);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tv::aws::testing
