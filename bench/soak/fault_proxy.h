// An HTTP/1.1 proxy on the loopback interface that stands between the plugin and athena-local
// and injects the soak's endpoint faults: the service down (connections are reset), every request
// throttled (Athena's ThrottlingException, S3's SlowDown), S3 denied (AccessDenied). Requests are
// relayed one at a time per client connection over an upstream connection of its own; bodies are
// framed by Content-Length (athena-local's answers always carry one).
//
// Thread safety: SetMode and SetUpstreamPort may be called from any thread while it serves.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"

namespace tv::bench {

class FaultProxy {
 public:
  enum class Mode { kRelay, kDown, kThrottle, kDenyS3 };

  FaultProxy() = default;
  ~FaultProxy() { Stop(); }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Listens on a free loopback port; returns it, or 0 on failure.
  int Start(int upstream_port) {
    upstream_port_ = upstream_port;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 256) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
      return 0;
    }
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    return ntohs(a.sin_port);
  }

  void Stop() {
    if (!accept_thread_.joinable()) return;
    char b = 1;
    [[maybe_unused]] ssize_t n = write(stop_[1], &b, 1);
    accept_thread_.join();
    ResetAll();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  // A new mode applies to the next request; kDown also resets every open connection.
  void SetMode(Mode m) {
    mode_ = m;
    if (m == Mode::kDown) ResetAll();
  }
  Mode mode() const { return mode_; }
  void SetUpstreamPort(int port) { upstream_port_ = port; }

 private:
  struct Request {
    std::string head;  // up to and including the blank line, without "Expect: 100-continue"
    std::string method;
    std::string body;
  };

  static void Reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    shutdown(fd, SHUT_RDWR);
  }

  void ResetAll() {
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }

  void AcceptLoop() {
    while (true) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (mode_ == Mode::kDown) {
        Reset(fd);
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> l(mu_);
      // Finished connection threads are joined as new ones come.
      for (auto it = done_.begin(); it != done_.end();) {
        auto t = std::find_if(threads_.begin(), threads_.end(),
                              [&](const std::thread& th) { return th.get_id() == *it; });
        if (t != threads_.end()) {
          t->join();
          threads_.erase(t);
        }
        it = done_.erase(it);
      }
      open_.insert(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int client) {
    int upstream = -1;
    std::string buf;
    while (true) {
      // Between requests the service may close its side (its idle timeout): the client's
      // connection then ends as well, as it would without the proxy in between.
      if (upstream >= 0 && buf.empty() && !WaitForClient(client, upstream)) {
        Untrack(upstream);
        close(upstream);
        upstream = -1;
        break;
      }
      Request req;
      if (!ReadRequest(client, &buf, &req)) break;
      const Mode m = mode_;
      if (m == Mode::kDown) break;
      const bool object = req.method == "GET" || req.method == "HEAD";
      if (m == Mode::kThrottle) {
        if (!WriteAll(client, object ? S3Error(503, "SlowDown", "Please reduce your request rate.")
                                     : AthenaError("ThrottlingException", "Rate exceeded"))) {
          break;
        }
        continue;
      }
      if (m == Mode::kDenyS3 && object) {
        if (!WriteAll(client, S3Error(403, "AccessDenied", "Access Denied"))) break;
        continue;
      }
      if (upstream < 0) upstream = Connect();
      if (upstream < 0 || !Relay(req, upstream, client)) break;
    }
    if (upstream >= 0) {
      Untrack(upstream);
      close(upstream);
    }
    Reset(client);
    Untrack(client);
    close(client);
    std::lock_guard<std::mutex> l(mu_);
    done_.insert(std::this_thread::get_id());
  }

  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_port_.load()));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> l(mu_);
    open_.insert(fd);
    return fd;
  }

  // Waits until the client sends (true) or the upstream connection ends or sends unasked (false).
  static bool WaitForClient(int client, int upstream) {
    while (true) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN | POLLRDHUP, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }

  void Untrack(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    open_.erase(fd);
  }

  static bool WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until buf holds `want` bytes; false on end of stream.
  static bool Fill(int fd, std::string* buf, size_t want) {
    char chunk[64 << 10];
    while (buf->size() < want) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf->append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  // Reads a head (through the blank line) into *head, keeping what follows in *buf.
  static bool ReadHead(int fd, std::string* buf, std::string* head) {
    size_t end;
    while ((end = buf->find("\r\n\r\n")) == std::string::npos) {
      if (buf->size() > (64 << 10)) return false;
      char chunk[16 << 10];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf->append(chunk, static_cast<size_t>(n));
    }
    *head = buf->substr(0, end + 4);
    buf->erase(0, end + 4);
    return true;
  }

  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }
  static bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }

  // The value of a header in a head (case-insensitive name), or empty.
  static std::string Header(std::string_view head, std::string_view name) {
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string_view line = head.substr(pos + 2, next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && IEquals(Trim(line.substr(0, colon)), name)) {
        return std::string(Trim(line.substr(colon + 1)));
      }
      pos = next;
    }
    return "";
  }

  bool ReadRequest(int fd, std::string* buf, Request* req) {
    if (!ReadHead(fd, buf, &req->head)) return false;
    req->method = req->head.substr(0, req->head.find(' '));
    size_t length = 0;
    if (std::string cl = Header(req->head, "Content-Length"); !cl.empty()) {
      if (!absl::SimpleAtoi(cl, &length)) return false;
    }
    if (IEquals(Header(req->head, "Expect"), "100-continue")) {
      // Answered here; the service gets the request without it.
      if (!WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
      size_t at = 0;
      while ((at = req->head.find("\r\n", at)) != std::string::npos) {
        size_t next = req->head.find("\r\n", at + 2);
        if (IEquals(std::string_view(req->head).substr(at + 2, 7), "expect:")) {
          req->head.erase(at, next - at);
          break;
        }
        at = next;
      }
    }
    if (!Fill(fd, buf, length)) return false;
    req->body = buf->substr(0, length);
    buf->erase(0, length);
    return true;
  }

  // Sends the request upstream and the answer back; false when either side failed.
  bool Relay(const Request& req, int upstream, int client) {
    if (!WriteAll(upstream, req.head) || !WriteAll(upstream, req.body)) return false;
    std::string buf, head;
    if (!ReadHead(upstream, &buf, &head)) return false;
    size_t length = 0;
    if (std::string cl = Header(head, "Content-Length"); !cl.empty()) {
      if (!absl::SimpleAtoi(cl, &length)) return false;
    }
    const int status = std::atoi(head.c_str() + std::min<size_t>(9, head.size()));
    if (req.method == "HEAD" || status == 204 || status == 304) length = 0;
    if (!WriteAll(client, head)) return false;
    size_t sent = std::min(length, buf.size());
    if (!WriteAll(client, std::string_view(buf).substr(0, sent))) return false;
    char chunk[64 << 10];
    while (sent < length) {
      ssize_t n = read(upstream, chunk, std::min(sizeof chunk, length - sent));
      if (n <= 0) return false;
      if (!WriteAll(client, std::string_view(chunk, static_cast<size_t>(n)))) return false;
      sent += static_cast<size_t>(n);
    }
    return !IEquals(Header(head, "Connection"), "close");
  }

  static std::string AthenaError(const std::string& type, const std::string& message) {
    std::string body = "{\"__type\":\"" + type + "\",\"message\":\"" + message + "\"}";
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: application/x-amz-json-1.1\r\n"
           "x-amzn-RequestId: soak-proxy\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static std::string S3Error(int status, const std::string& code, const std::string& message) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                       "</Code><Message>" + message +
                       "</Message><RequestId>soak-proxy</RequestId></Error>";
    return "HTTP/1.1 " + std::to_string(status) + (status == 403 ? " Forbidden" : " Slow Down") +
           "\r\nContent-Type: application/xml\r\nx-amz-request-id: soak-proxy\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::atomic<Mode> mode_{Mode::kRelay};
  std::atomic<int> upstream_port_{0};
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread accept_thread_;
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::set<std::thread::id> done_;
};

}  // namespace tv::bench
