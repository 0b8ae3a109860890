/*
 * Opens a connection to a target through a SOCKS5 proxy and returns a descriptor the caller can
 * use as a plain TCP socket. DialSocks5 connects to the proxy, runs the TLS handshake if
 * configured, then negotiates authentication and the connect request, with one deadline over these
 * steps. Waiting goes through WaitFd, which also watches the context, and failures travel as
 * IOFailure until MakeOpError turns them into errors with payloads. A TLS tunnel cannot be handed
 * out as a bare descriptor, so LoopbackPair makes a local TCP pair and a detached Relay thread
 * copies between it and the tunnel.
 */
#include "sdk/backend/httpclient/socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "core/text.h"
#include "sdk/backend/httpclient/transport.h"

namespace tv::proxy {

namespace {

using Clock = std::chrono::steady_clock;
using httpclient::NetOpErrorPayload;
// The longest single sleep in WaitFd, and so roughly how late a cancelled context is noticed.
constexpr int kPollMs = 50;

// Why an I/O step stopped: a text for the message plus the payloads it implies.
struct IOFailure {
  std::string text;
  Error cause;          // the context error, when the context ended
  int sys_errno = 0;
  bool timeout = false;
  bool eof = false;
};

// The failure text goes last in the message because DialErrorCode classifies by the ending. The
// payloads carry the same facts for callers that test the kind of error instead of its text.
Error MakeOpError(const std::string& op, const std::string& prefix, const std::string& addr,
                  const IOFailure& f) {
  std::string text = absl::StrCat(prefix, ": ", f.text);
  Error e = f.cause ? Error::WithCauses(text, {f.cause}) : Error::New(text);
  e = e.WithPayload(NetOpErrorPayload{op, "tcp", addr});
  if (f.sys_errno) e = e.WithPayload(SysErrnoPayload{f.sys_errno});
  if (f.timeout) e = e.WithPayload(TimeoutPayload{});
  if (f.eof) e = e.WithPayload(httpclient::EOFPayload{});
  return e;
}

// Waits until fd is ready for events, the deadline passes or ctx ends.
std::optional<IOFailure> WaitFd(const Context& ctx, int fd, short events,
                                Clock::time_point deadline, bool dialing) {
  for (;;) {
    // The context is looked at before the deadline, so when both have ended the error still
    // carries the context's own error as its cause.
    if (ctx.Done()) {
      Error err = ctx.Err();
      // An expired context reads as a timeout and a cancelled one does not; the wording for
      // cancellation depends on whether a connection was still being made.
      bool expired = Is(err, DeadlineExceeded());
      return IOFailure{expired ? "i/o timeout" : (dialing ? "operation was canceled" : "context canceled"),
                       err, 0, expired, false};
    }
    auto now = Clock::now();
    if (now >= deadline) return IOFailure{"i/o timeout", Error(), 0, true, false};
    // The cast drops fractions, so with 0.4 ms left it gives 0 and poll would return at once,
    // again and again; adding 1 makes it sleep. With 200 ms left the wait is cut to 50.
    int ms = static_cast<int>(
        std::min<int64_t>(kPollMs, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, ms);
    // Error and hang-up conditions also count as ready; the caller's next socket call reports what
    // happened.
    if (r > 0) return std::nullopt;
    if (r < 0 && errno != EINTR) return IOFailure{ErrnoText(errno), Error(), errno, false, false};
  }
}

void SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

Result<int> ConnectTCP(const Context& ctx, const Socks5Settings& s, Clock::time_point deadline) {
  const std::string& addr = s.proxy_address;
  std::string prefix = "dial tcp " + addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Error::New(prefix + ": address " + addr + ": missing port in address")
        .WithPayload(NetOpErrorPayload{"dial", "tcp", addr});
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  // For "[::1]:1080" the last colon splits off the port and the brackets are removed, since
  // getaddrinfo expects "::1".
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return Error::New(absl::StrCat("dial tcp: lookup ", host, ": no such host"))
        .WithPayload(NetOpErrorPayload{"dial", "tcp", addr})
        .WithPayload(httpclient::DNSErrorPayload{true});
  }
  // Holds the latest failure while the addresses are tried in turn, so the final error describes
  // the last attempt.
  IOFailure last{"no address", Error(), 0, false, false};
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = IOFailure{"socket: " + ErrnoText(errno), Error(), errno, false, false};
      continue;
    }
    // Set before connect so that the connect returns at once and WaitFd can bound it by the
    // deadline and the context.
    SetNonBlocking(fd, true);
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (auto f = WaitFd(ctx, fd, POLLOUT, deadline, true)) {
        close(fd);
        last = *f;
        // The deadline and the context cover the addresses together, so once either has ended
        // there is no point in trying the next one. Other failures move on.
        if (f->timeout || f->cause) break;
        continue;
      }
      // Writable only means that the attempt has finished. SO_ERROR tells how, and copying it into
      // errno lets the check below treat immediate and delayed failures alike.
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      r = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (r != 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      close(fd);
      last = IOFailure{"connect: " + ErrnoText(e), Error(), e, false, false};
      continue;
    }
    freeaddrinfo(res);
    if (s.keep_alive > absl::ZeroDuration()) {
      int on = 1;
      // The cast drops fractions, so 500 ms would become 0, which the socket options do not
      // accept; the floor makes it 1 second. The default of 30 s sets both the idle time and the
      // probe interval to 30.
      int secs = std::max(1, static_cast<int>(absl::ToInt64Seconds(s.keep_alive)));
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The descriptor is still non-blocking, as the loops in ProxyConn need, and now belongs to the
    // caller.
    return fd;
  }
  freeaddrinfo(res);
  return MakeOpError("dial", prefix, addr, last);
}

// A connection to the proxy, plain or TLS, with deadline-bound full reads and writes.
class ProxyConn {
 public:
  // Takes ownership of both, so a return from DialSocks5 before Release frees them. ssl is null
  // for a plain connection.
  ProxyConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~ProxyConn() {
    // SSL_set_fd does not make the SSL object close the descriptor, so it is closed separately,
    // after the object that uses it.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  // Hands over the descriptor and TLS state.
  std::pair<int, SSL*> Release() {
    auto out = std::make_pair(fd_, ssl_);
    fd_ = -1;
    ssl_ = nullptr;
    return out;
  }

  std::optional<IOFailure> Write(const Context& ctx, const std::string& data, Clock::time_point dl) {
    size_t off = 0;
    while (off < data.size()) {
      if (ssl_) {
        // SSL_get_error also looks at the thread's error queue, so an old entry would make a
        // harmless result look like a failure.
        ERR_clear_error();
        int n = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
        if (n > 0) {
          off += static_cast<size_t>(n);
          continue;
        }
        // SSLWait returns a value in each case, so a TLS write leaves this function even when it
        // only had to wait, and WriteAll repeats it. By default SSL_write succeeds only once the
        // entire buffer is written, so repeating from the start sends nothing twice.
        if (auto f = SSLWait(ctx, n, dl)) return f;
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that could end the process.
        ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
          off += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          if (auto f = WaitFd(ctx, fd_, POLLOUT, dl, false)) return f;
          continue;
        }
        return IOFailure{ErrnoText(errno), Error(), errno, false, false};
      }
    }
    return std::nullopt;
  }

  std::optional<IOFailure> ReadFull(const Context& ctx, unsigned char* buf, size_t len,
                                    Clock::time_point dl) {
    size_t off = 0;
    while (off < len) {
      if (ssl_) {
        ERR_clear_error();
        int n = SSL_read(ssl_, buf + off, static_cast<int>(len - off));
        if (n > 0) {
          off += static_cast<size_t>(n);
          continue;
        }
        if (auto f = SSLWait(ctx, n, dl)) return f;
      } else {
        ssize_t n = recv(fd_, buf + off, len - off, 0);
        if (n > 0) {
          off += static_cast<size_t>(n);
          continue;
        }
        // The two texts separate a close before the first byte from one in the middle; both end in
        // "EOF", so DialErrorCode gives them the same code.
        if (n == 0) return IOFailure{off == 0 ? "EOF" : "unexpected EOF", Error(), 0, false, true};
        if (errno == EAGAIN || errno == EINTR) {
          if (auto f = WaitFd(ctx, fd_, POLLIN, dl, false)) return f;
          continue;
        }
        return IOFailure{ErrnoText(errno), Error(), errno, false, false};
      }
    }
    return std::nullopt;
  }

  // After a non-positive SSL result: waits when the library asks to, else reports the failure.
  std::optional<IOFailure> SSLWait(const Context& ctx, int ret, Clock::time_point dl) {
    int e = SSL_get_error(ssl_, ret);
    // Which way to wait comes from the library, not from the caller: a TLS read may need to write
    // first, and the reverse. A successful wait becomes an empty IOFailure, the sign Retry looks
    // for.
    if (e == SSL_ERROR_WANT_READ) return WaitFd(ctx, fd_, POLLIN, dl, false).value_or(IOFailure{});
    if (e == SSL_ERROR_WANT_WRITE) return WaitFd(ctx, fd_, POLLOUT, dl, false).value_or(IOFailure{});
    // Covers both an orderly TLS close and a peer that dropped the connection without one, which
    // shows as a system call error with nothing queued and errno at 0.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
      return IOFailure{"EOF", Error(), 0, false, true};
    }
    if (e == SSL_ERROR_SYSCALL && errno != 0) {
      return IOFailure{ErrnoText(errno), Error(), errno, false, false};
    }
    // What remains are errors of the TLS library. They set no flag, errno or cause, which is how
    // DialSocks5 tells them from network failures.
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    return IOFailure{std::string("tls: ") + buf, Error(), 0, false, false};
  }

 private:
  int fd_;
  SSL* ssl_;
};

// A failure object with empty text means "waited, try again".
bool Retry(const std::optional<IOFailure>& f) { return f && f->text.empty(); }

std::optional<IOFailure> WriteAll(ProxyConn& c, const Context& ctx, const std::string& d,
                                  Clock::time_point dl) {
  for (;;) {
    auto f = c.Write(ctx, d, dl);
    if (!Retry(f)) return f;
  }
}

std::optional<IOFailure> Read(ProxyConn& c, const Context& ctx, unsigned char* buf, size_t n,
                              Clock::time_point dl) {
  // ReadFull restarts from the beginning after a wait, so read byte ranges piecewise.
  size_t off = 0;
  while (off < n) {
    // Asking for one byte at a time means a wait can never discard bytes already received: if the
    // second byte of a reply is late, off stays at 1 and only that byte is asked for again.
    auto f = c.ReadFull(ctx, buf + off, 1, dl);
    if (Retry(f)) continue;
    if (f) return f;
    ++off;
  }
  return std::nullopt;
}

// Bridges the local pair end and the TLS connection until either side closes.
void Relay(int local, int remote, SSL* ssl) {
  // The TLS side must not block, or an idle tunnel would hold the thread in SSL_read while the
  // local side has data to send.
  SetNonBlocking(remote, true);
  // The local side may block in send, so a slow local reader holds back reading from the tunnel
  // instead of filling memory here.
  SetNonBlocking(local, false);
  // Bytes read from the local side that TLS has not accepted yet.
  std::string pending;
  char buf[16384];
  bool open = true;
  while (open) {
    // Drain what TLS has decrypted.
    for (;;) {
      // Draining has to come before poll: decrypted bytes can sit inside the SSL object while the
      // socket shows nothing to read, and poll would then sleep on them.
      ERR_clear_error();
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n > 0) {
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
          ssize_t w = send(local, buf + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
          if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            open = false;
            break;
          }
          off += static_cast<size_t>(w);
        }
        if (!open) break;
        continue;
      }
      int e = SSL_get_error(ssl, n);
      // The two WANT results mean only that nothing more can be read now; others, including an
      // orderly close, end the relay.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) open = false;
      break;
    }
    if (!open) break;
    // POLLOUT is asked for only with data pending, because an idle socket is nearly always
    // writable and the loop would spin. New local input is asked for only when nothing is pending,
    // which limits buffering to one chunk.
    pollfd p[2] = {{remote, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                   {local, static_cast<short>(pending.empty() ? POLLIN : 0), 0}};
    if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(local, buf, sizeof(buf), 0);
      // A result of 0 means the local side has closed, which ends the tunnel as well.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      pending.assign(buf, static_cast<size_t>(n));
    }
    // A hang-up with data still readable does not stop the loop here; the next round drains that
    // data first.
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL) && !(p[0].revents & POLLIN)) break;
    while (!pending.empty()) {
      ERR_clear_error();
      int w = SSL_write(ssl, pending.data(), static_cast<int>(pending.size()));
      if (w > 0) {
        // Only what TLS accepted is removed; the rest stays for the next round, since OpenSSL
        // expects a delayed write to be repeated with the same data.
        pending.erase(0, static_cast<size_t>(w));
        continue;
      }
      int e = SSL_get_error(ssl, w);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) open = false;
      break;
    }
  }
  // The thread owns both descriptors and the SSL object, so this is where they are released. The
  // close notice must go out before the object is freed and the socket closed; the peer's answer
  // is not waited for.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(remote);
  shutdown(local, SHUT_RDWR);
  close(local);
}

// Compares field by field, so the padding bytes of sockaddr_in play no part. Values stay in
// network order on both sides.
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

namespace internal {

// The end handed to curl is connected without blocking and never connect()ed again here: this
// curl calls connect() on the dialer's socket even when told it is connected, and Linux answers
// that first call after a completed non-blocking connect with success (a socket connected in
// blocking mode would answer EISCONN). ConnectTCP's sockets behave the same way.
//
// Any local process can connect to the listening port between listen() and our own connect():
// an accepted socket is kept only when its peer is the dialer's own address; others are closed
// and accepting goes on until the deadline.
Result<LoopbackSockets> LoopbackPair(Clock::time_point deadline,
                                     const std::function<void(uint16_t port)>& before_connect) {
  // Non-blocking so that accept4 returns when no connection is queued, which lets the loop below
  // check the deadline.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l < 0) return Error::New("local relay: socket: " + ErrnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // The port in a is 0, so the kernel picks a free one, and getsockname writes it back for the
  // connect below.
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 8) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    close(l);
    return Error::New("local relay: " + ErrnoText(e));
  }
  // Runs once the port is known and listening but before our own connect, so connections made
  // inside it are queued ahead of ours. The port is passed in host order.
  if (before_connect) before_connect(ntohs(a.sin_port));
  sockaddr_in own{};
  socklen_t own_len = sizeof(own);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The kernel gives the socket its local address when connect starts, so own can be read while
  // the connect is still in progress. The accept loop needs it to recognize this connection.
  if (c < 0 ||
      (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) ||
      getsockname(c, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) {
    int e = errno;
    if (c >= 0) close(c);
    close(l);
    return Error::New("local relay: " + ErrnoText(e));
  }
  int s = -1;
  Error err;
  while (s < 0) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = accept4(l, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peer_len == sizeof(peer) && SameAddress(peer, own)) {
        s = fd;
      } else {
        close(fd);  // a rival connection: never handed the tunnel
      }
      continue;
    }
    // An interrupted call or a queued connection that went away says nothing about ours, so
    // accepting goes on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = Error::New("local relay: " + ErrnoText(errno));
      break;
    }
    // The deadline is checked only when the queue is empty, so a connection that is already
    // waiting is still accepted after it has passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      err = Error::New("local relay: i/o timeout").WithPayload(TimeoutPayload{});
      break;
    }
    pollfd p{l, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kPollMs)));
  }
  // Closing the listener does not affect connections already accepted, and it is needed no longer
  // whichever way the loop ended.
  close(l);
  if (err) {
    close(c);
    return err;
  }
  // The accept means the handshake is complete; the dialer end sees it at once.
  pollfd p{c, POLLOUT, 0};
  poll(&p, 1, 1000);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The first descriptor goes to the caller and is non-blocking; the second goes to Relay. Both
  // now belong to whoever receives the pair.
  return LoopbackSockets{c, s};
}

}  // namespace internal

namespace {

// Builds the address part of a connect request: a type byte, the address and the port, high byte
// first. "db.local:5432" becomes 3, 8, the eight letters, then 0x15 0x38. IP literals are sent as
// raw bytes, while names go as text for the proxy to resolve. On failure err is set and the result
// is empty, so callers test err.
std::string EncodeAddress(const std::string& addr, Error* err) {
  size_t colon = addr.rfind(':');
  int port = 0;
  if (colon == std::string::npos || !absl::SimpleAtoi(addr.substr(colon + 1), &port) || port < 0 ||
      port > 65535) {
    *err = Error::New("address " + addr + ": invalid port");
    return "";
  }
  std::string host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string out;
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    out += '\x01';
    out.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    out += '\x04';
    out.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    // The length travels in one byte, so 255 is the longest name that fits.
    if (host.empty() || host.size() > 255) {
      *err = Error::New("FQDN too long");
      return "";
    }
    out += '\x03';
    out += static_cast<char>(host.size());
    out += host;
  }
  out += static_cast<char>((port >> 8) & 0xff);
  out += static_cast<char>(port & 0xff);
  return out;
}

}  // namespace

// DialErrorCode compares message endings with these texts and looks for "unknown code: ", so a
// change of wording here also has to keep the recorded codes working.
std::string Socks5ReplyText(int code) {
  switch (code) {
    case 0: return "succeeded";
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code: " + std::to_string(code);
  }
}

Result<int> DialSocks5(const Context& ctx, const Socks5Settings& s, const std::string& addr) {
  auto deadline = Clock::now() + absl::ToChronoNanoseconds(s.timeout);
  // The earlier limit wins: with a 30 s timeout and a context that ends in 5 s, the steps below
  // share 5 s.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto fd = ConnectTCP(ctx, s, deadline);
  if (!fd.ok()) return fd.error();

  SSL* ssl = nullptr;
  if (s.tls) {
    ssl = SSL_new(s.tls.get());
    SSL_set_fd(ssl, *fd);
    if (!s.server_name.empty()) {
      // The name is set twice for different reasons: the first call sends it to the proxy in the
      // handshake, the second makes verification check it against the certificate.
      SSL_set_tlsext_host_name(ssl, s.server_name.c_str());
      SSL_set1_host(ssl, s.server_name.c_str());
    }
  }
  // From here conn owns the descriptor and the TLS state, so the early returns below need no
  // cleanup.
  ProxyConn conn(*fd, ssl);
  std::string prefix = absl::StrCat("socks connect tcp ", s.proxy_address, "->", addr);
  if (ssl) {
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(ssl);
      if (r == 1) break;
      auto f = conn.SSLWait(ctx, r, deadline);
      if (Retry(f)) continue;
      // Network failures are sorted out first and reported as dial errors of the proxy address.
      // What is left came from TLS, and the verification result then shows whether the certificate
      // was the reason.
      if (f->timeout || f->cause || f->eof || f->sys_errno) {
        return MakeOpError("dial", "dial tcp " + s.proxy_address, s.proxy_address, *f);
      }
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Error::New(absl::StrCat("tls: failed to verify certificate: ",
                                       X509_verify_cert_error_string(verify)))
            .WithPayload(httpclient::CertificateErrorPayload{});
      }
      return Error::New(f->text);
    }
  }

  auto fail = [&](const IOFailure& f) { return MakeOpError("socks connect", prefix, s.proxy_address, f); };
  auto proto_err = [&](const std::string& text) {
    return fail(IOFailure{text, Error(), 0, false, false});
  };

  // Method negotiation.
  std::string hello = s.auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto f = WriteAll(conn, ctx, hello, deadline)) return fail(*f);
  unsigned char reply[4];
  if (auto f = Read(conn, ctx, reply, 2, deadline)) return fail(*f);
  if (reply[0] != 5) return proto_err("unexpected protocol version " + std::to_string(reply[0]));
  if (reply[1] == 0xff) return proto_err("no acceptable authentication methods");
  if (reply[1] == 0x02) {
    // The proxy may choose only from what was offered, and method 2 was offered only with
    // credentials.
    if (!s.auth) return proto_err("unsupported authentication method 2");
    const auto& a = *s.auth;
    // Each length is sent as a single byte, so longer values could not be represented. An empty
    // password is allowed, an empty name is not.
    if (a.Username.empty() || a.Username.size() > 255 || a.Password.size() > 255) {
      return proto_err("invalid username/password");
    }
    std::string msg = "\x01";
    msg += static_cast<char>(a.Username.size());
    msg += a.Username;
    msg += static_cast<char>(a.Password.size());
    msg += a.Password;
    if (auto f = WriteAll(conn, ctx, msg, deadline)) return fail(*f);
    if (auto f = Read(conn, ctx, reply, 2, deadline)) return fail(*f);
    if (reply[0] != 1) return proto_err("invalid username/password version");
    if (reply[1] != 0) return proto_err("username/password authentication failed");
  } else if (reply[1] != 0) {
    return proto_err("unsupported authentication method " + std::to_string(reply[1]));
  }

  // Connect request.
  Error addr_err;
  std::string dst = EncodeAddress(addr, &addr_err);
  if (addr_err) return proto_err(addr_err.Text());
  if (auto f = WriteAll(conn, ctx, std::string("\x05\x01\x00", 3) + dst, deadline)) return fail(*f);
  if (auto f = Read(conn, ctx, reply, 4, deadline)) return fail(*f);
  if (reply[0] != 5) return proto_err("unexpected protocol version " + std::to_string(reply[0]));
  // The reply text stays at the end, so reply 5 reads "unknown error connection refused" and is
  // recorded as code "5".
  if (reply[1] != 0) return proto_err("unknown error " + Socks5ReplyText(reply[1]));
  // The reply ends with an address and port that are not used but must be consumed exactly;
  // leftover bytes would reach the caller as the start of the target's data. A name carries its
  // length in one extra byte.
  size_t bound = 0;
  if (reply[3] == 1) {
    bound = 4;
  } else if (reply[3] == 4) {
    bound = 16;
  } else if (reply[3] == 3) {
    unsigned char l;
    if (auto f = Read(conn, ctx, &l, 1, deadline)) return fail(*f);
    bound = l;
  } else {
    return proto_err("unknown address type " + std::to_string(reply[3]));
  }
  // The longest case is a 255-byte name plus 2 port bytes, 257 in total, which fits.
  unsigned char skip[258];
  if (auto f = Read(conn, ctx, skip, bound + 2, deadline)) return fail(*f);

  // After Release the destructor of conn does nothing, so the paths below free or pass on both
  // handles themselves.
  auto [sock, tls] = conn.Release();
  if (!tls) return sock;
  Result<internal::LoopbackSockets> pair = internal::LoopbackPair(deadline);
  if (!pair.ok()) {
    SSL_free(tls);
    close(sock);
    return pair.error();
  }
  // Relay takes over its end of the pair, the proxy socket and the TLS state. The thread is
  // detached and ends when either side closes, so closing the returned descriptor is what shuts
  // the tunnel down.
  std::thread(Relay, pair->relay, sock, tls).detach();
  return pair->dialer;
}

}  // namespace tv::proxy
