#include "tests/fakes/aws/fake_aws.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sdk/backend/httpclient/client.h"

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
    execl(python.c_str(), python.c_str(), script.c_str(), "--port", "0", (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::unique_ptr<FakeAWS> f(new FakeAWS());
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

}  // namespace tv::aws::testing
