#include "tools/athena-local/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "tools/athena-local/strings.h"

namespace tv::athenalocal {
namespace {

// Set while the accepting thread runs a connection's task as a refusal.
thread_local bool t_refuse = false;

int Millis(time_t sec, time_t usec) {
  int64_t ms = static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// Waits until fd is ready for events; false on the time-out or an error.
bool PollFor(int fd, short events, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
  }
}

void AddressOf(const sockaddr_storage& a, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    port = ntohs(in.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    port = ntohs(in6.sin6_port);
  }
  ip = buf;
}

// One connection's byte stream. Reads go through a buffer, since the request parser reads its
// lines a byte at a time; the buffer is kept across the connection's requests.
class SocketStream : public httplib::Stream {
 public:
  SocketStream(socket_t sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override {
    return off_ < len_ || PollFor(sock_, POLLIN, read_timeout_ms_);
  }
  bool is_writable() const override { return PollFor(sock_, POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      if (!is_readable()) return -1;
      // A large read (a request body) goes straight to the caller.
      bool direct = size >= sizeof buf_;
      ssize_t n;
      do {
        n = direct ? ::recv(sock_, ptr, size, 0) : ::recv(sock_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0 || direct) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, k);
    off_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  using httplib::Stream::write;

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &n) == 0) AddressOf(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &n) == 0) AddressOf(a, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Waits for the next request: false when the keep-alive time passes or the server stops first.
  bool WaitForRequest(int timeout_ms, int stop_fd) const {
    if (off_ < len_) return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      pollfd p[2] = {{sock_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(p, 2, timeout_ms);
      if (n > 0) return p[1].revents == 0 && p[0].revents != 0;
      if (n == 0 || errno != EINTR) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
  }

 private:
  socket_t sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

void Close(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace

class ConnectionServer::Queue : public httplib::TaskQueue {
 public:
  explicit Queue(ConnectionServer* server) : server_(server) {}
  void enqueue(std::function<void()> fn) override { server_->Enqueue(std::move(fn)); }
  void shutdown() override { server_->Shutdown(); }

 private:
  ConnectionServer* server_;
};

ConnectionServer::ConnectionServer(size_t max_connections)
    : max_connections_(max_connections), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
  new_task_queue = [this] { return new Queue(this); };
}

ConnectionServer::~ConnectionServer() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

int ConnectionServer::Bind(const std::string& host, int port) {
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  // cpp-httplib listens with a queue of 5; listening again only lengthens it.
  if (bound > 0) ::listen(svr_sock_, SOMAXCONN);
  return bound;
}

void ConnectionServer::Enqueue(std::function<void()> fn) {
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (open_ < max_connections_) {
      try {
        std::thread([this, task] {
          (*task)();
          std::lock_guard<std::mutex> lock(mu_);
          if (--open_ == 0) ended_.notify_all();
        }).detach();
        ++open_;
        refusing_ = false;
        return;
      } catch (const std::system_error&) {
        // No thread to be had: refused like a connection over the limit.
      }
    }
    if (!refusing_) {
      std::cerr << "athena-local: refusing connections: " << open_
                << " are open (--max-connections " << max_connections_ << ")\n";
      refusing_ = true;
    }
  }
  t_refuse = true;
  (*task)();
  t_refuse = false;
}

void ConnectionServer::Shutdown() {
  if (stop_fd_ >= 0) ::eventfd_write(stop_fd_, 1);
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait(lock, [this] { return open_ == 0; });
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  if (t_refuse) {
    Refuse(sock);
    return false;
  }
  SocketStream strm(sock, Millis(read_timeout_sec_, read_timeout_usec_),
                    Millis(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  int keep_alive_ms = Millis(keep_alive_timeout_sec_, 0);
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!strm.WaitForRequest(keep_alive_ms, stop_fd_)) break;
    bool closed = false;
    // Ranges are the handlers' to serve: the server never slices a response by the request's
    // Range header.
    ok =
        process_request(strm, left == 1, closed, [](httplib::Request& req) { req.ranges.clear(); });
    if (!ok || closed) break;
  }
  Close(sock);
  return ok;
}

void ConnectionServer::Refuse(socket_t sock) {
  std::string body =
      Cat(R"({"__type":"ServiceUnavailableException","message":"athena-local serves at most )",
          max_connections_, " connections at once (--max-connections)\"}");
  std::string msg =
      Cat("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/x-amz-json-1.1\r\n"
          "Content-Length: ",
          body.size(), "\r\nConnection: close\r\n\r\n", body);
  // A fresh connection's send buffer takes the whole answer; the accepting thread never waits.
  (void)::send(sock, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sock, SHUT_WR);
  // What the client has sent already is read, so that closing does not reset the connection
  // before the client reads the answer.
  char drain[4096];
  for (int i = 0; i < 16 && ::recv(sock, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(sock);
}

}  // namespace tv::athenalocal
