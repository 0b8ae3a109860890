// SIGINT and SIGTERM delivered through a pipe: while a SignalPipe lives, each of these signals
// writes its number (one byte) into a non-blocking pipe whose read end the owner polls or reads;
// destroying it puts the previous handlers back. One at a time per process.
//
// Thread safety: Wake may be called from any thread; the rest belongs to the owner.
#pragma once

#include <signal.h>

namespace tv::grpcplugin {

class SignalPipe {
 public:
  SignalPipe();
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // False when the pipe could not be made (no handler is then installed).
  bool ok() const { return installed_; }
  // Readable when a signal came (its number) or Wake was called (a 0 byte).
  int read_fd() const { return fds_[0]; }
  // Writes a 0 byte, so that a reader blocked on read_fd() returns.
  void Wake();

 private:
  int fds_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace tv::grpcplugin
