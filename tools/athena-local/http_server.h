// The HTTP server of athena-local: cpp-httplib's request handling, with a thread of its own for
// every connection.
//
// cpp-httplib serves connections on a fixed pool of threads, and a connection holds its thread
// while it waits for the client's next request (up to the keep-alive timeout), so a client that
// keeps a pool of idle connections would hold every thread and stall the active requests. Here
// each connection runs on its own thread, up to max_connections at once; a connection beyond
// that is answered "503 Service Unavailable" and closed at once. A connection waiting for its
// next request sleeps in poll() until the request, the keep-alive timeout or the server's stop.
//
// A request's Range header is left to the handlers: the server does not slice their answers by
// it (cpp-httplib would, whatever the status).
//
// Thread safety: as httplib::Server (stop() may be called from any thread).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "httplib.h"

namespace tv::athenalocal {

class ConnectionServer : public httplib::Server {
 public:
  explicit ConnectionServer(size_t max_connections);
  ~ConnectionServer() override;
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Binds to host and port (0: a free port) with a listen queue as long as the system allows,
  // so that many clients connecting at once are not kept waiting for their connection. Returns
  // the port, or -1.
  int Bind(const std::string& host, int port);

 private:
  class Queue;

  // Runs fn (which serves one accepted connection) on a new thread, or on the calling thread
  // as a refusal when max_connections are open.
  void Enqueue(std::function<void()> fn);
  // Ends the connections' waits for a next request and waits until every connection has ended.
  void Shutdown();
  bool process_and_close_socket(socket_t sock) override;
  void Refuse(socket_t sock);

  const size_t max_connections_;
  const int stop_fd_;  // an eventfd, readable once the server stops
  std::mutex mu_;
  std::condition_variable ended_;
  size_t open_ = 0;        // connections being served; guarded by mu_
  bool refusing_ = false;  // the last connection was refused; guarded by mu_
};

}  // namespace tv::athenalocal
