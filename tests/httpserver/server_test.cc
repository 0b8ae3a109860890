#include "httpserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tv::httpserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};  // no test waits this long for an answer
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes (or ten seconds pass).
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Sends request, half-closes and returns the answer.
std::string RawExchange(int port, const std::string& request) {
  int fd = Connect(port);
  SendAll(fd, request);
  shutdown(fd, SHUT_WR);
  std::string out = ReadToEnd(fd);
  close(fd);
  return out;
}

// A server whose handler answers "ok", or waits on its Exchange for /wait (recording how the
// wait ended), or streams 100 KB for /stream.
class ServerTest : public ::testing::Test {
 protected:
  void Start(Limits limits) {
    Options o;
    o.limits = limits;
    o.refusal_body = "busy\n";
    o.on_refusing = [this](size_t open) {
      std::lock_guard lock(mu_);
      refusing_at_.push_back(open);
    };
    o.handler = [this](const httplib::Request& req, httplib::Response& res, Exchange& ex) {
      ++calls_;
      if (req.path == "/wait") {
        {
          std::lock_guard lock(mu_);
          waiting_ = true;
        }
        cv_.notify_all();
        Exchange::End end = ex.Wait(seconds(60));
        {
          std::lock_guard lock(mu_);
          ended_ = end;
        }
        cv_.notify_all();
        res.status = end == Exchange::End::kStopping ? 503 : 200;
        res.set_content("waited\n", "text/plain");
      } else if (req.path == "/stream") {
        res.set_content_provider(100000, "text/plain",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                   std::string piece(std::min<size_t>(length, 4096), 'x');
                                   return sink.write(piece.data(), piece.size());
                                 });
      } else {
        res.set_content("ok " + req.method + " " + std::to_string(req.body.size()) + "\n",
                        "text/plain");
      }
    };
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
  }

  void TearDown() override {
    if (server_) server_->Stop();
  }

  // The answer to request once the server has a place for it: connections that clients have
  // closed end on the server's side a moment later.
  std::string ExchangeWhenServed(const std::string& request) {
    std::string answer;
    for (int i = 0; i < 100; ++i) {
      answer = RawExchange(server_->port(), request);
      if (!answer.starts_with("HTTP/1.1 503 ")) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return answer;
  }

  bool WaitFor(std::function<bool()> cond) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), cond);
  }

  std::unique_ptr<Server> server_;
  std::atomic<int> calls_{0};
  std::vector<size_t> refusing_at_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  std::optional<Exchange::End> ended_;
};

// Clients that send a header line every 100 ms would take 5 s to send their heads; the server
// answers each 408 and closes it at the request's deadline, and then serves a well-formed
// request at once.
TEST_F(ServerTest, SlowClientsAreCutAtTheRequestDeadline) {
  Limits limits;
  limits.max_connections = 32;
  limits.read_timeout = seconds(10);  // longer than the pauses between the lines
  limits.request_timeout = milliseconds(300);
  Start(limits);
  constexpr int kClients = 32, kLines = 50;
  std::vector<int> lines_sent(kClients);
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      int fd = Connect(server_->port());
      SendAll(fd, "GET / HTTP/1.1\r\n");
      int n = 0;
      for (; n < kLines; ++n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 0) break;  // the server answered or closed
        if (!SendAll(fd, "X-Line: " + std::to_string(n) + "\r\n")) break;
      }
      lines_sent[i] = n;
      answers[i] = ReadToEnd(fd);
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_LT(lines_sent[i], kLines) << "client " << i << " was never cut";
    EXPECT_THAT(answers[i], StartsWith("HTTP/1.1 408 ")) << "client " << i;
    EXPECT_THAT(answers[i], HasSubstr("request not complete in time")) << "client " << i;
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_THAT(ExchangeWhenServed("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), StartsWith("HTTP/1.1 200 "));
}

// Connections beyond the cap are answered 503 with the refusal's body, also a client that is
// still sending a large body when the answer comes; a closed connection frees its place.
TEST_F(ServerTest, ConnectionsBeyondTheCapAreAnswered503) {
  Limits limits;
  limits.max_connections = 2;
  Start(limits);
  int held[2] = {Connect(server_->port()), Connect(server_->port())};
  std::string refused = RawExchange(server_->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(refused, HasSubstr("\r\n\r\nbusy\n"));

  httplib::Client c("127.0.0.1", server_->port());
  c.set_write_timeout(seconds(10));
  auto res = c.Post("/", std::string(900 * 1024, 'b'), "text/plain");
  ASSERT_TRUE(res) << "no answer: " << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "busy\n");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(refusing_at_, std::vector<size_t>{2});  // once per run of refusals
  }
  close(held[0]);
  EXPECT_THAT(ExchangeWhenServed("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), StartsWith("HTTP/1.1 200 "));
  close(held[1]);
}

// What the server answers itself, without the handler.
TEST_F(ServerTest, RequestsTheServerRefuses) {
  Limits limits;
  limits.max_head_bytes = 1024;
  limits.max_body_bytes = 100;
  limits.request_timeout = milliseconds(300);
  Start(limits);
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* text;
  } cases[] = {
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 413 ", "request head larger than 1024 bytes"},
      {"head without an end, over the limit", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a'),
       "HTTP/1.1 413 ", "request head larger than 1024 bytes"},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 ",
       "request body larger than 100 bytes"},
      {"transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 ", "request bodies must be sent with a Content-Length"},
      {"malformed", "hello\r\n\r\n", "HTTP/1.1 400 ", "malformed request line"},
      {"head cut short", "GET / HTTP/1.1\r\nX: y", "HTTP/1.1 400 ", "incomplete request"},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0x1", "HTTP/1.1 400 ", ""},
      {"unknown method", "BREW / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", ""},
  };
  for (const auto& c : cases) {
    std::string answer = RawExchange(server_->port(), c.request);
    EXPECT_THAT(answer, StartsWith(c.status_line)) << c.name << ": " << answer;
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n")) << c.name;
    EXPECT_THAT(answer, HasSubstr(c.text)) << c.name;
  }
  // A body that does not arrive before the deadline, from a client that keeps its side open.
  int fd = Connect(server_->port());
  SendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0x1");
  EXPECT_THAT(ReadToEnd(fd), StartsWith("HTTP/1.1 408 "));
  close(fd);
  EXPECT_EQ(calls_, 0);
}

// Several requests on one connection; a Range header, read or not, reaches the handler, which
// answers in full; a content provider's answer is written whole.
TEST_F(ServerTest, KeepAliveRangesAndProviders) {
  Start(Limits());
  httplib::Client c("127.0.0.1", server_->port());
  c.set_keep_alive(true);
  auto first = c.Post("/", "12345", "text/plain");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "ok POST 5\n");
  for (const char* range : {"bytes=0-1", "bytes=zzz"}) {
    auto res = c.Get("/", {{"Range", range}});
    ASSERT_TRUE(res) << range;
    EXPECT_EQ(res->status, 200) << range;
    EXPECT_EQ(res->body, "ok GET 0\n") << range;
  }
  auto streamed = c.Get("/stream");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body.size(), 100000u);
  EXPECT_EQ(calls_, 4);
}

// A handler's wait ends when its client goes.
TEST_F(ServerTest, AHandlerLearnsThatItsClientLeft) {
  Start(Limits());
  int fd = Connect(server_->port());
  SendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return waiting_; }));
  close(fd);
  ASSERT_TRUE(WaitFor([&] { return ended_.has_value(); }));
  EXPECT_EQ(*ended_, Exchange::End::kClientGone);
}

// Stop wakes a waiting handler, whose answer is still written, ends an idle keep-alive connection
// and a request still arriving, and returns when all have ended.
TEST_F(ServerTest, StopDrains) {
  Limits limits;
  limits.idle_timeout = seconds(60);
  limits.read_timeout = seconds(60);
  limits.request_timeout = seconds(60);
  Start(limits);
  int idle = Connect(server_->port());
  SendAll(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first;
  char buf[4096];
  ssize_t n;
  while (!first.ends_with("ok GET 0\n") && (n = recv(idle, buf, sizeof buf, 0)) > 0) {
    first.append(buf, static_cast<size_t>(n));
  }
  ASSERT_THAT(first, StartsWith("HTTP/1.1 200 "));  // answered, then idle
  int arriving = Connect(server_->port());
  SendAll(arriving, "GET / HTTP/1.1\r\n");
  int waiting = Connect(server_->port());
  SendAll(waiting, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return waiting_; }));

  server_->Stop();
  ASSERT_TRUE(ended_.has_value());
  EXPECT_EQ(*ended_, Exchange::End::kStopping);
  EXPECT_THAT(ReadToEnd(waiting), StartsWith("HTTP/1.1 503 "));
  EXPECT_EQ(ReadToEnd(idle), "");
  EXPECT_EQ(ReadToEnd(arriving), "");
  for (int fd : {idle, arriving, waiting}) close(fd);
  EXPECT_EQ(Connect(server_->port()), -1);  // no longer listening
}

TEST(ServerStartTest, BindErrors) {
  Options o;
  auto first = Server::Start(o);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  o.port = (*first)->port();
  auto taken = Server::Start(o);
  ASSERT_FALSE(taken.ok());
  EXPECT_THAT(taken.error().Text(),
              StartsWith("listen tcp 127.0.0.1:" + std::to_string(o.port) + ": bind: "));
  o.host = "localhost";
  auto named = Server::Start(o);
  ASSERT_FALSE(named.ok());
  EXPECT_THAT(named.error().Text(), StartsWith("listen tcp localhost:"));
}

}  // namespace
}  // namespace tv::httpserver
