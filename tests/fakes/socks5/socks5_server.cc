/*
 * Serves SOCKS5 connections on a loopback port, with one thread polling for clients and a further
 * thread for each accepted connection. A connection passes through optional TLS, the method
 * choice, an optional password check and the CONNECT request, and is then relayed to the target.
 * The mutex guards the recorded targets and users and the set of open descriptors; the stop flag
 * and failure counter are atomic. Shutdown depends on order: the acceptor ends first, then the
 * open sockets are shut down, then the connection threads are joined.
 */
#include "tests/fakes/socks5/socks5_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/fakes/socks5/testpki.h"

namespace tv::fakes {

namespace {

// A blocking connection, plain or TLS.
struct Stream {
  // Serve owns both handles and releases them; a null ssl means plain socket calls.
  int fd = -1;
  SSL* ssl = nullptr;

  // One receive may return fewer bytes than asked, so this loops until n have come. False means
  // the peer closed or an error occurred; n of 0 succeeds without reading.
  bool ReadFull(unsigned char* buf, size_t n) {
    size_t off = 0;
    while (off < n) {
      int r = ssl ? SSL_read(ssl, buf + off, static_cast<int>(n - off))
                  : static_cast<int>(recv(fd, buf + off, n - off, 0));
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return true;
  }
  bool WriteAll(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    size_t off = 0;
    while (off < n) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process.
      int r = ssl ? SSL_write(ssl, p + off, static_cast<int>(n - off))
                  : static_cast<int>(send(fd, p + off, n - off, MSG_NOSIGNAL));
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return true;
  }
  int ReadSome(char* buf, size_t n) {
    return ssl ? SSL_read(ssl, buf, static_cast<int>(n))
               : static_cast<int>(recv(fd, buf, n, 0));
  }
};

// Tries the resolved addresses in order and returns the first connected socket, which the caller
// closes. Returns -1 when the name does not resolve or no address accepts.
int Dial(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

Socks5Server::Socks5Server(Socks5ServerOptions opts) : opts_(std::move(opts)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(listen_fd_, 64);
  // The port was left 0, so the kernel picked a free one at bind; getsockname tells which.
  socklen_t len = sizeof(a);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (!opts_.cert_pem.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    X509* cert = ParseCert(opts_.cert_pem);
    EVP_PKEY* key = ParseKey(opts_.key_pem);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to the certificate and key, so these are released here.
    // The store set below passes into the context's ownership and must not be freed.
    X509_free(cert);
    EVP_PKEY_free(key);
    SSL_CTX_set_cert_store(ctx, StoreOf(opts_.client_ca_pem));
    // Without the second flag, a client that sends no certificate would still be accepted.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    ssl_ctx_ = ctx;
  }
  // Started last, because the thread reads the listening socket and the TLS context set above.
  acceptor_ = std::thread([this] { Accept(); });
}

Socks5Server::~Socks5Server() {
  stop_ = true;
  // Once the acceptor has ended, threads_ no longer grows and can be walked without the lock.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Wakes threads blocked in a read. The lock must be released before the joins, since each
    // connection takes it while finishing.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<std::string> Socks5Server::targets() const {
  std::lock_guard<std::mutex> l(mu_);
  return targets_;
}

std::vector<std::string> Socks5Server::users() const {
  std::lock_guard<std::mutex> l(mu_);
  return users_;
}

void Socks5Server::Accept() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long a stop request goes unnoticed.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    // Inserted before its thread starts, so the thread's erase cannot come first.
    open_fds_.insert(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Socks5Server::Serve(int fd) {
  Stream s{fd, nullptr};
  int target = -1;
  auto finish = [&] {
    if (s.ssl) SSL_free(s.ssl);
    if (target >= 0) close(target);
    {
      std::lock_guard<std::mutex> l(mu_);
      // Erased before the close: afterwards the kernel may reuse the number, and the destructor
      // would shut down an unrelated descriptor.
      open_fds_.erase(fd);
    }
    close(fd);
  };
  // Counts TLS, greeting, login and malformed request failures alike. It takes the mutex through
  // finish, so it must not be called with the mutex held.
  auto fail = [&] {
    ++handshakes_failed_;
    finish();
  };
  if (opts_.stall) {
    // Hold the connection until the client gives up or the server stops.
    char c;
    while (!stop_ && recv(fd, &c, 1, 0) > 0) {
    }
    return finish();
  }
  if (ssl_ctx_) {
    s.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(s.ssl, fd);
    if (SSL_accept(s.ssl) != 1) return fail();
  }
  // Large enough for the longest message part, 4 header bytes plus a 255-byte name.
  unsigned char buf[512];
  if (!s.ReadFull(buf, 2) || buf[0] != 5 || !s.ReadFull(buf + 2, buf[1])) return fail();
  bool want_auth = !opts_.username.empty();
  // 0xff tells the client that none of its methods is acceptable. With a username configured, the
  // greeting 5, 2, 0, 2 offers methods 0 and 2 and selects 2.
  unsigned char method = 0xff;
  for (int i = 0; i < buf[1]; ++i) {
    if (buf[2 + i] == (want_auth ? 2 : 0)) method = want_auth ? 2 : 0;
  }
  unsigned char hello[2] = {5, method};
  if (!s.WriteAll(hello, 2) || method == 0xff) return fail();
  if (want_auth) {
    if (!s.ReadFull(buf, 2) || !s.ReadFull(buf + 2, buf[1])) return fail();
    std::string user(reinterpret_cast<char*>(buf + 2), buf[1]);
    unsigned char plen;
    // Overwrites the name in buf, which has already been copied to user.
    if (!s.ReadFull(&plen, 1) || !s.ReadFull(buf, plen)) return fail();
    std::string pass(reinterpret_cast<char*>(buf), plen);
    bool ok = user == opts_.username && pass == opts_.password;
    unsigned char status[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
    s.WriteAll(status, 2);
    if (!ok) return fail();
    std::lock_guard<std::mutex> l(mu_);
    users_.push_back(user);
  }
  if (!s.ReadFull(buf, 4) || buf[0] != 5 || buf[1] != 1) return fail();
  std::string host;
  // Address type 1 is IPv4, 3 a length-prefixed name and 4 IPv6.
  if (buf[3] == 1) {
    if (!s.ReadFull(buf + 4, 4)) return fail();
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, buf + 4, text, sizeof(text));
    host = text;
  } else if (buf[3] == 3) {
    unsigned char l;
    if (!s.ReadFull(&l, 1) || !s.ReadFull(buf + 4, l)) return fail();
    host.assign(reinterpret_cast<char*>(buf + 4), l);
  } else if (buf[3] == 4) {
    if (!s.ReadFull(buf + 4, 16)) return fail();
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, buf + 4, text, sizeof(text));
    host = text;
  } else {
    return fail();
  }
  unsigned char pb[2];
  if (!s.ReadFull(pb, 2)) return fail();
  // Network byte order: the bytes 1 and 187 give 1 * 256 + 187 = 443.
  int port = pb[0] << 8 | pb[1];
  {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before dialling, so refused and unreachable targets are listed too.
    targets_.push_back(host + ":" + std::to_string(port));
  }
  int code = opts_.reply_code;
  if (code == 0) {
    target = Dial(host, port);
    if (target < 0) code = 5;
  }
  unsigned char reply[10] = {5, static_cast<unsigned char>(code), 0, 1, 127, 0, 0, 1, 0, 0};
  // A refused CONNECT ends here without counting as a failed handshake.
  if (!s.WriteAll(reply, sizeof(reply)) || code != 0) return finish();

  // Relay until either side closes.
  char data[16384];
  for (;;) {
    // Bytes OpenSSL has already decrypted do not show up in poll. A client that sends payload in
    // the same TLS record as its CONNECT request would otherwise wait for its next record.
    if (!(s.ssl && SSL_pending(s.ssl) > 0)) {
      pollfd p[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
      // Wakes every 100 ms at the latest to notice a stop.
      if (poll(p, 2, 100) < 0) break;
      if (stop_) break;
      if (p[1].revents) {
        ssize_t n = recv(target, data, sizeof(data), 0);
        if (n <= 0 || !s.WriteAll(data, static_cast<size_t>(n))) break;
      }
      if (!p[0].revents) continue;
    }
    int n = s.ReadSome(data, sizeof(data));
    if (n <= 0) break;
    if (send(target, data, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  finish();
}

}  // namespace tv::fakes
