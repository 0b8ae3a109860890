/*
 * Waits on sockets with poll and buffers what a connection receives, so that a request's head can
 * be measured before it is parsed. Received bytes collect in buf_ and pos_ moves over them as they
 * are consumed. ReadHead leaves pos_ at the head's first byte, so the reads after it return the
 * head again, then what followed it, and turn to the socket only when the buffer is used up. Waits
 * for data also watch the stop descriptor; waits to write watch the socket alone.
 */
#include "httpserver/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tv::httpserver {
namespace {

// For a family other than these two, ip becomes empty and port keeps the caller's value.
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

}  // namespace

Ready Await(int fd, short events, int stop_fd, Clock::time_point until) {
  for (;;) {
    // The cast drops the fraction: with 2.7 ms left it gives 2, and the timeout becomes 3. A time
    // long past clamps to 0, so poll still looks once; a negative timeout would wait without end.
    auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
    // Rounded up, so that a wait does not end just before its time.
    int timeout = static_cast<int>(std::clamp<int64_t>(left + 1, 0, INT_MAX));
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::kReady;  // the call that follows reports the error
    // Tested before fd, so that a peer that keeps sending cannot hide the stop.
    if (p[1].revents != 0) return Ready::kStopping;
    if (p[0].revents != 0) return Ready::kReady;
    if (Clock::now() >= until) return Ready::kTimeout;
  }
}

void LingeringClose(int sock, int stop_fd, size_t max_bytes, Millis linger) {
  ::shutdown(sock, SHUT_WR);
  auto until = Clock::now() + linger;
  char sink[16 * 1024];
  size_t read = 0;
  // The total is checked before each recv, so the last one may pass max_bytes by up to one sink.
  // The end time is fixed once, so retries do not extend the linger.
  while (read <= max_bytes && Await(sock, POLLIN, stop_fd, until) == Ready::kReady) {
    ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    read += static_cast<size_t>(n);
  }
  ::close(sock);
}

Stream::Head Stream::ReadHead(size_t max_bytes) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  head_size_ = 0;
  timed_out_ = false;
  size_t scanned = 0;  // the bytes before this hold no end of the head, but for its first three
  for (;;) {
    while (buf_.compare(pos_, 2, "\r\n") == 0) pos_ += 2;
    // The blank line may be split between two reads: if 100 bytes ended in "\r\n\r" and "\n" comes
    // next, the search restarts at 97 and finds it there.
    size_t at = buf_.find("\r\n\r\n", std::max(pos_, scanned < 3 ? 0 : scanned - 3));
    if (at != std::string::npos) {
      head_size_ = at + 4 - pos_;
      return head_size_ > max_bytes ? Head::kTooLarge : Head::kComplete;
    }
    scanned = buf_.size();
    if (buf_.size() - pos_ > max_bytes) return Head::kTooLarge;
    if (!WaitReadable()) {
      // A time-out is reported even when no byte of the head has come; a stop at that point gives
      // kNothing.
      if (timed_out_) return Head::kTimedOut;
      return pos_ == buf_.size() ? Head::kNothing : Head::kStopping;
    }
    char chunk[4096];
    ssize_t n;
    do {
      n = ::recv(sock_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return pos_ == buf_.size() ? Head::kNothing : Head::kIncomplete;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

bool Stream::WaitForRequest(Millis timeout) {
  if (pos_ < buf_.size()) return true;
  return Await(sock_, POLLIN, stop_fd_, Clock::now() + timeout) == Ready::kReady;
}

bool Stream::WaitReadable() const {
  auto until = Clock::now() + limits_.read_timeout;
  // The read timeout starts anew with each wait while the deadline stays put, so a peer sending
  // slowly, byte by byte, still runs into the deadline.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  Ready r = Await(sock_, POLLIN, stop_fd_, until);
  if (r == Ready::kTimeout) timed_out_ = true;
  return r == Ready::kReady;
}

bool Stream::is_readable() const { return pos_ < buf_.size() || WaitReadable(); }

bool Stream::is_writable() const {
  // Answers are still written while the server stops: the stop descriptor is not waited on.
  pollfd p{sock_, POLLOUT, 0};
  auto until = Clock::now() + limits_.write_timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
    // An error or hang-up also wakes poll; without POLLOUT it counts as not writable.
    if (n > 0) return (p.revents & POLLOUT) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

ssize_t Stream::read(char* ptr, size_t size) {
  // Buffered bytes are returned alone, even if fewer than size, so a read never waits while it has
  // something to give.
  if (pos_ < buf_.size()) {
    size_t k = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }
  if (!WaitReadable()) return -1;
  ssize_t n;
  do {
    n = ::recv(sock_, ptr, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t Stream::write(const char* ptr, size_t size) {
  // Without waiting in the call: a blocking send of a large piece would outlast the write timeout.
  for (;;) {
    if (!is_writable()) return -1;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which by default ends
    // the process.
    ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return n;
  }
}

bool Stream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(data.data(), data.size());
    // Each write may take only part of the data and has its own write timeout, so false can come
    // after some bytes were sent.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Stream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &n) == 0) AddressOf(a, ip, port);
}

void Stream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &n) == 0) AddressOf(a, ip, port);
}

}  // namespace tv::httpserver
