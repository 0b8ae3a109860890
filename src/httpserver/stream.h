// One connection's byte stream, as cpp-httplib reads a request and writes its answer through it,
// and the waits on a socket that end with the server's stop.
//
// Reads go through a buffer that first takes a request's whole head (ReadHead), so that the head's
// limits hold before the parser sees it and the parser's byte-at-a-time reads of the head cost no
// system call; the buffer keeps what follows the head (the start of a body, a pipelined request)
// for the next reads. Each wait for data lasts at most the read timeout and ends at the request's
// deadline or the server's stop; each wait to write lasts at most the write timeout.
//
// Thread safety: one thread at a time (the connection's).
#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/server.h"

namespace tv::httpserver {

using Clock = std::chrono::steady_clock;

enum class Ready { kReady, kTimeout, kStopping };

// Waits until fd reports one of events (or an error or hang-up), until `until`, or until stop_fd
// is readable. EINTR restarts the wait with the time left.
Ready Await(int fd, short events, int stop_fd, Clock::time_point until);

// Half-closes the connection sock, reads and drops what its peer still sends until the peer closes,
// max_bytes have come, linger has passed or the server stops, and closes it: so the peer reads the
// answer already sent rather than a reset.
void LingeringClose(int sock, int stop_fd, size_t max_bytes, Millis linger);

class Stream : public httplib::Stream {
 public:
  Stream(int sock, int stop_fd, const Limits& limits)
      : sock_(sock), stop_fd_(stop_fd), limits_(limits) {}

  enum class Head { kComplete, kNothing, kIncomplete, kTooLarge, kTimedOut, kStopping };
  // Reads until the buffer starts with a whole head of at most max_bytes, dropping empty lines
  // before it. kNothing: the peer closed (or the server stopped) before sending a byte of it;
  // kIncomplete: it closed in the middle.
  Head ReadHead(size_t max_bytes);
  // The head that ReadHead found, up to and with its blank line.
  std::string_view head() const { return std::string_view(buf_).substr(pos_, head_size_); }
  // Waits up to timeout for the first byte of the next request; false when it does not come, the
  // peer closes or the server stops.
  bool WaitForRequest(Millis timeout);

  // Reads wait until this time at the latest; none: only the read timeout.
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // A wait for data ended by the read timeout or the deadline.
  bool timed_out() const { return timed_out_; }

  bool WriteAll(std::string_view data);

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  using httplib::Stream::write;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // Waits for data under the read timeout and the deadline; marks a time-out.
  bool WaitReadable() const;

  int sock_;
  int stop_fd_;
  const Limits& limits_;
  std::string buf_;
  size_t pos_ = 0;        // next unread byte of buf_
  size_t head_size_ = 0;  // of the head at pos_, after ReadHead
  std::optional<Clock::time_point> deadline_;
  mutable bool timed_out_ = false;
};

}  // namespace tv::httpserver
