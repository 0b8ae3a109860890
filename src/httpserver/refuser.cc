/*
 * Passes refused sockets from the calling threads to one worker through a vector under a mutex,
 * with an eventfd to wake it. Each round the worker answers and half-closes the new sockets, polls
 * the lingering ones beside the eventfd, and closes those that are done. Stopping takes the same
 * route, as a flag and a wake-up, then joins the worker.
 */
#include "httpserver/refuser.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tv::httpserver {

using Clock = std::chrono::steady_clock;

struct Refuser::Lingering {
  int fd;
  Clock::time_point until;
  size_t read = 0;
};

// Run starts while the members are being initialized, so thread_ must stay declared after
// everything Run uses.
Refuser::Refuser(std::string answer, size_t max_bytes, std::chrono::milliseconds linger,
                 size_t max_pending)
    : answer_(std::move(answer)),
      max_bytes_(max_bytes),
      linger_(linger),
      max_pending_(max_pending),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { Run(); }) {}

Refuser::~Refuser() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Refuser::Refuse(int fd) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      incoming_.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  ::eventfd_write(wake_fd_, 1);
}

void Refuser::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  ::eventfd_write(wake_fd_, 1);
  // Joined with mu_ released, because Run must take it to see the flag.
  if (thread_.joinable()) thread_.join();
}

void Refuser::Run() {
  std::vector<Lingering> lingering;
  std::vector<pollfd> fds;
  char sink[16 * 1024];
  for (;;) {
    std::vector<int> arrived;
    bool stopping;
    {
      // List and flag are read under one lock: once stopping is seen, no later socket can be
      // queued and left open.
      std::lock_guard lock(mu_);
      arrived.swap(incoming_);
      stopping = stopping_;
    }
    for (int fd : arrived) {
      (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(fd, SHUT_WR);
      if (stopping || lingering.size() >= max_pending_) {
        ::close(fd);
      } else {
        lingering.push_back({fd, Clock::now() + linger_});
      }
    }
    if (stopping) {
      for (const auto& l : lingering) ::close(l.fd);
      return;
    }
    // Reads what each client sends, and closes the connections whose client closed, that have
    // read enough or whose time is up.
    auto now = Clock::now();
    // Without a wake-up descriptor, new refusals are looked for every 50 ms.
    auto next = now + (wake_fd_ >= 0 ? std::chrono::milliseconds(3600 * 1000)
                                     : std::chrono::milliseconds(50));
    // Slot 0 is the wake-up descriptor, so the events of lingering[i] are in fds[i + 1]. poll
    // skips a negative descriptor.
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const auto& l : lingering) {
      fds.push_back({l.fd, POLLIN, 0});
      next = std::min(next, l.until);
    }
    // The cast drops fractions, so one is added: with 2.4 ms left, poll waits 3 ms rather than
    // waking early. A deadline already past is clamped to 0, as a negative timeout would wait
    // without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
    if (n < 0 && errno != EINTR) n = 0;
    if (fds[0].revents != 0) {
      eventfd_t ignored;
      (void)::eventfd_read(wake_fd_, &ignored);
    }
    now = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < lingering.size(); ++i) {
      Lingering& l = lingering[i];
      bool done = now >= l.until;
      if (!done && fds[i + 1].revents != 0) {
        ssize_t r = ::recv(l.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (r > 0) {
          l.read += static_cast<size_t>(r);
          done = l.read > max_bytes_;
        } else {
          done = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
      }
      if (done) {
        ::close(l.fd);
      } else {
        // Kept entries move down over closed ones; kept never exceeds i, so no unvisited entry is
        // overwritten.
        lingering[kept++] = l;
      }
    }
    lingering.resize(kept);
  }
}

}  // namespace tv::httpserver
