// Answers the connections a server refuses, on a thread of its own.
//
// Each refused connection is sent the answer without waiting (it fits the buffer of a fresh
// connection) and half-closed; then what its client still sends is read and dropped, up to
// max_bytes and for at most linger, until the client closes its side, and the connection is
// closed. So a client still sending its request reads the answer rather than a reset, and the
// thread that hands a connection over never waits on its peer. At most max_pending connections
// linger at once; a connection beyond them is answered and closed at once.
//
// Thread safety: Refuse may be called from any thread, Stop from any thread but the refuser's.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tv::httpserver {

class Refuser {
 public:
  Refuser(std::string answer, size_t max_bytes, std::chrono::milliseconds linger,
          size_t max_pending = 256);
  ~Refuser();
  Refuser(const Refuser&) = delete;
  Refuser& operator=(const Refuser&) = delete;

  // Takes the connection fd over and answers it.
  void Refuse(int fd);
  // Closes the lingering connections and ends the thread. Later refusals are closed at once.
  void Stop();

 private:
  struct Lingering;
  void Run();

  const std::string answer_;
  const size_t max_bytes_;
  const std::chrono::milliseconds linger_;
  const size_t max_pending_;
  const int wake_fd_;  // an eventfd: a refusal came in, or Stop
  std::mutex mu_;
  std::vector<int> incoming_;  // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
  std::thread thread_;
};

}  // namespace tv::httpserver
