/*
 * Turns SIGINT and SIGTERM into bytes on a pipe, through a handler that finds the write end in a
 * process-wide variable.
 */
#include "sdk/backend/grpcplugin/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tv::grpcplugin {

namespace {

volatile int g_write_fd = -1;

void OnSignal(int sig) {
  // write may change errno, and the interrupted code must not notice.
  int saved = errno;
  char b = static_cast<char>(sig);
  if (g_write_fd >= 0) [[maybe_unused]]
    ssize_t n = write(g_write_fd, &b, 1);
  errno = saved;
}

}  // namespace

SignalPipe::SignalPipe() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Set before the handlers go in, so that the first signal already finds the pipe; the destructor
  // takes the handlers out first for the same reason.
  g_write_fd = fds_[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &old_int_);
  sigaction(SIGTERM, &sa, &old_term_);
  installed_ = true;
}

SignalPipe::~SignalPipe() {
  if (installed_) {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_write_fd = -1;
  }
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
}

void SignalPipe::Wake() {
  char end = 0;
  if (fds_[1] >= 0) [[maybe_unused]]
    ssize_t n = write(fds_[1], &end, 1);
}

}  // namespace tv::grpcplugin
