// A small SOCKS5 proxy for tests (RFC 1928 CONNECT, RFC 1929 user/password), listening on
// loopback, optionally behind TLS 1.3 with a required client certificate. It can be told to
// refuse every CONNECT with a reply code, or to accept connections and never answer.
//
// Thread safety: the accessors may be called while the server runs. The destructor stops the
// server and joins every connection thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tv::fakes {

struct Socks5ServerOptions {
  // When set, clients must authenticate with these.
  std::string username;
  std::string password;
  // When cert_pem is set, the proxy speaks TLS (1.3 at least) and requires a client certificate
  // issued by client_ca_pem.
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;
  // Non-zero: every CONNECT is refused with this reply code.
  int reply_code = 0;
  // Accept connections and never answer.
  bool stall = false;
};

class Socks5Server {
 public:
  explicit Socks5Server(Socks5ServerOptions opts);
  ~Socks5Server();
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // "host:port" of every CONNECT request received, and the user names that authenticated.
  std::vector<std::string> targets() const;
  std::vector<std::string> users() const;
  int handshakes_failed() const { return handshakes_failed_.load(); }

 private:
  void Accept();
  void Serve(int fd);

  Socks5ServerOptions opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_failed_{0};
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::string> users_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tv::fakes
