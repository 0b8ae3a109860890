/*
 * Accepts connections on one thread and serves each of them on a thread of its own. A connection's
 * bytes pass through ReadRequest and ParseHead to the handler, and its answer goes back through
 * Serialize and SendAll. Server::State holds what the threads share; its mutex guards the open
 * descriptors, the worker threads and their counts. Stop() first ends the accepting thread,
 * through a pipe that its poll also watches, and then joins the workers.
 */
#include "sdk/backend/pprof/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "core/percent.h"
#include "core/text.h"

namespace tv::pprof::http {
namespace {

// How long a connection may take to send its request, and a peer to take the answer.
constexpr int kIoTimeoutSeconds = 30;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Query decoding: '+' is a blank, %XX a byte; a broken escape is kept as it stands.
std::string Decode(std::string_view s) {
  return PercentDecode(s, PercentForm::kQuery).value_or(std::string(s));
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE, and a send that runs into the socket's send timeout also ends here
// with false.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Response Refusal(int status, std::string text) {
  Response r;
  r.status = status;
  r.body = std::move(text) + "\n";
  return r;
}

// Reads one request. Without a value, `refusal` holds the answer to send (status 0: the peer
// went away before sending anything, nothing to answer).
std::optional<Request> ReadRequest(int fd, Response& refusal) {
  std::string buf;
  size_t head_end = std::string::npos;
  char chunk[4096];
  while (true) {
    head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    // Checked only while the blank line is still missing, and before the next read, so the buffer
    // can pass the limit by up to one chunk: 16384 bytes already held plus 4096 more.
    if (buf.size() > kMaxHeaderBytes) {
      refusal =
          Refusal(413, "request head larger than " + std::to_string(kMaxHeaderBytes) + " bytes");
      return std::nullopt;
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (buf.empty()) {
        // Covers a peer that closed, failed or stayed silent until the timeout without sending a
        // byte. Serve then closes the connection without an answer.
        refusal.status = 0;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        refusal = Refusal(408, "request not complete in time");
      } else {
        refusal = Refusal(400, "incomplete request");
      }
      return std::nullopt;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  // The end of the head may arrive in the chunk that crossed the limit, for example at offset
  // 18000, where the check inside the loop no longer sees it.
  if (head_end > kMaxHeaderBytes) {
    refusal =
        Refusal(413, "request head larger than " + std::to_string(kMaxHeaderBytes) + " bytes");
    return std::nullopt;
  }
  auto req = ParseHead(std::string_view(buf).substr(0, head_end));
  if (!req.ok()) {
    refusal = Refusal(400, req.error().Text());
    return std::nullopt;
  }
  size_t length = 0;
  for (const auto& [name, value] : req->headers) {
    // Only Content-Length tells where a body ends here, so a request with any transfer encoding is
    // turned away before its body is read.
    if (name == "transfer-encoding") {
      refusal = Refusal(400, "request bodies must be sent with a Content-Length");
      return std::nullopt;
    }
    if (name == "content-length") {
      uint64_t v = 0;
      // The digit check comes first because SimpleAtoi alone would also accept a sign or
      // surrounding blanks. A number too large for 64 bits fails the conversion and counts as
      // malformed, not as oversized.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
          !absl::SimpleAtoi(AbslView(value), &v)) {
        refusal = Refusal(400, "malformed Content-Length");
        return std::nullopt;
      }
      if (v > kMaxBodyBytes) {
        refusal =
            Refusal(413, "request body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
        return std::nullopt;
      }
      length = static_cast<size_t>(v);
    }
  }
  // Bytes that arrived together with the head already belong to the body; the 4 skips the blank
  // line's "\r\n\r\n".
  std::string body = buf.substr(head_end + 4);
  while (body.size() < length) {
    // Asks for no more than the body still lacks, so nothing past its end is read here.
    ssize_t n = recv(fd, chunk, std::min(sizeof chunk, length - body.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      refusal = Refusal(400, "incomplete request body");
      return std::nullopt;
    }
    body.append(chunk, static_cast<size_t>(n));
  }
  // Cuts off what the head's last chunk carried beyond the declared length; with no Content-Length
  // the body becomes empty.
  body.resize(length);
  req->body = std::move(body);
  return std::move(*req);
}

}  // namespace

std::optional<std::string> Request::Param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    // Without a further '&', amp is npos and substr takes all that is left.
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // Names are decoded before they are compared, so in "x=1&a%62=c+d" the name "ab" matches and
    // yields "c d". A name without '=' yields an empty string, which differs from the missing
    // value of an absent name.
    if (Decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string Serialize(const Response& res) {
  // The length is taken from the body itself, so a handler need not set it; its own headers follow
  // the fixed ones in the order it added them.
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
  out += "Content-Type: " + res.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += res.body;
  return out;
}

Result<Request> ParseHead(std::string_view head) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string_view fields =
      eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  // METHOD SP TARGET SP HTTP/1.x
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two blanks are accepted. A line with fewer leaves sp2 at npos, and a blank at position
  // 0 would mean an empty method.
  if (sp1 == 0 || sp2 == std::string_view::npos ||
      line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Error::New("malformed request line");
  }
  Request req;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // The size of 8 leaves one character after "HTTP/1.", so "HTTP/1.1" passes and "HTTP/1.10" does
  // not.
  std::string_view version = line.substr(sp2 + 1);
  if (req.target.empty() || req.target[0] != '/' || !version.starts_with("HTTP/1.") ||
      version.size() != 8) {
    return Error::New("malformed request line");
  }
  // Turns away control characters such as tab, NUL or a lone CR anywhere in the line, so they
  // cannot end up in the method or target.
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x21 && c != ' ')
      return Error::New("malformed request line");
  }
  // Only the first '?' separates: "/a?x=1?y" has the path "/a" and the query "x=1?y".
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  while (!fields.empty()) {
    size_t end = fields.find("\r\n");
    std::string_view f = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 2);
    size_t colon = f.find(':');
    // A continuation line, which begins with a blank, fails here as well: it either has no colon
    // or has a blank in its name.
    if (colon == 0 || colon == std::string_view::npos ||
        f.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return Error::New("malformed header field");
    }
    std::string name(f.substr(0, colon));
    absl::AsciiStrToLower(&name);
    std::string value(StdView(absl::StripAsciiWhitespace(AbslView(f.substr(colon + 1)))));
    // Repeated fields are kept as separate entries, in the order they were sent.
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  return req;
}

// ---------------------------------------------------------------------------------------------

struct Server::State {
  int listen_fd = -1;
  // Stop() writes a byte to wake[1]; Accept() polls wake[0].
  int wake[2] = {-1, -1};
  Handler handler;
  std::function<void(const Error&)> on_error;
  std::thread acceptor;

  // Guards the members below it. Those above are set before the accepting thread starts.
  std::mutex mu;
  bool stopping = false;
  std::set<int> open;  // connections being served or refused
  std::vector<std::thread> workers;
  int refusing = 0;  // of the workers, those answering a refusal
  // Threads that are done with their connection but not yet joined; a thread cannot join itself,
  // so Reap() does it.
  std::vector<std::thread::id> finished;

  // Also cleans up after a Start() that fails halfway, which is why each descriptor is checked.
  // The accepting thread must have been joined by then.
  ~State() {
    if (listen_fd >= 0) close(listen_fd);
    for (int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }

  // Serves one connection, or answers it 503 when refused: the answer fits the buffer of a fresh
  // connection, and is sent without waiting.
  void Serve(int fd, bool refused) {
    // The limit applies to each recv or send call, not to the whole exchange.
    timeval tv{kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Response res;
    if (refused) {
      std::string answer = Serialize(Refusal(503, "too many profiler requests at once"));
      (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      std::optional<Request> req = ReadRequest(fd, res);
      if (req) handler(*req, res);
    }
    if (refused || res.status != 0) {
      if (!refused) SendAll(fd, Serialize(res));
      // Half-close, then drain briefly what the peer still sends (an unread request body), so
      // that closing does not reset the connection before the peer has read the answer.
      shutdown(fd, SHUT_WR);
      timeval drain{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &drain, sizeof drain);
      char sink[4096];
      size_t drained = 0;
      // At most 16384 + 1048576 bytes are drained, so a peer that keeps sending cannot hold the
      // thread here for good.
      while (drained < kMaxHeaderBytes + kMaxBodyBytes) {
        ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
      }
    }
    // Removing the descriptor and closing it under one lock keeps open accurate: once closed, its
    // number may be given to a new connection, and Stop() must not shut that one down by mistake.
    std::lock_guard lock(mu);
    open.erase(fd);
    close(fd);
    if (refused) --refusing;
    // Must come last, still under mu: whoever reads this entry has waited for the lock, so joining
    // the thread only waits for it to return.
    finished.push_back(std::this_thread::get_id());
  }

  // Joins the connection threads that have finished. Called with mu held.
  void Reap() {
    for (auto id : finished) {
      // An id stays unique until its thread is joined, so the match cannot hit another worker.
      auto it = std::find_if(workers.begin(), workers.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != workers.end()) {
        it->join();
        workers.erase(it);
      }
    }
    finished.clear();
  }

  void Accept() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      {
        // Each wakeup first reaps, so that finished threads no longer count towards the limit
        // below, and then looks at stopping.
        std::lock_guard lock(mu);
        Reap();
        if (stopping) return;
      }
      if (n < 0) {
        if (on_error)
          on_error(Errorf("profiler HTTP server stopped: poll: %s", std::strerror(errno)));
        return;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory, the pending connection keeps the socket readable, and
          // without a pause the loop would spin at full speed.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        if (on_error)
          on_error(Errorf("profiler HTTP server stopped: accept: %s", std::strerror(err)));
        return;
      }
      // Nothing is sent or read here: the lock is what finishing connections and Stop() need.
      std::lock_guard lock(mu);
      // Workers that only send a refusal do not count as connections. With 32 served and 5
      // refusing, 37 - 5 reaches the limit of 32 and the next one is refused too.
      const bool refused = static_cast<int>(workers.size()) - refusing >= kMaxConnections;
      if (refused && refusing >= kMaxConnections) {
        close(fd);  // as many refusals under way as connections: this one is not answered
        continue;
      }
      if (refused) ++refusing;
      open.insert(fd);
      // Since mu is held, the new thread cannot list itself in finished before it is in workers.
      workers.emplace_back([this, fd, refused] { Serve(fd, refused); });
    }
  }
};

Result<std::unique_ptr<Server>> Server::Start(const std::string& host, int port, Handler handler,
                                              std::function<void(const Error&)> on_error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The host must be a numeric address, so no name lookup can delay the start.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* ai = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai); rc != 0) {
    return Errorf("listen tcp %s:%d: %s", host, port, gai_strerror(rc));
  }
  auto state = std::make_unique<State>();
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved because freeaddrinfo may change errno.
    int err = errno;
    freeaddrinfo(ai);
    return Errorf("listen tcp %s:%d: socket: %s", host, port, std::strerror(err));
  }
  // From here on State owns the descriptor, and every early return closes it.
  state->listen_fd = fd;
  // Address reuse only: a port held by another process must fail to bind, not be shared.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int rc = bind(fd, ai->ai_addr, ai->ai_addrlen);
  int err = errno;
  freeaddrinfo(ai);
  if (rc != 0) return Errorf("listen tcp %s:%d: bind: %s", host, port, std::strerror(err));
  if (listen(fd, 64) != 0) {
    return Errorf("listen tcp %s:%d: listen: %s", host, port, std::strerror(errno));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asks for the port actually bound, which for port 0 the system has just chosen.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Errorf("listen tcp %s:%d: getsockname: %s", host, port, std::strerror(errno));
  }
  int bound_port = bound.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (pipe2(state->wake, O_CLOEXEC) != 0) {
    return Errorf("listen tcp %s:%d: pipe: %s", host, port, std::strerror(errno));
  }
  state->handler = std::move(handler);
  state->on_error = std::move(on_error);
  // The pointer stays good when the unique_ptr moves into the server below, because State itself
  // does not move. The thread starts last, once everything it reads is set.
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->Accept(); });
  std::unique_ptr<Server> server(new Server());
  server->port_ = bound_port;
  server->state_ = std::move(state);
  return server;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop(), do nothing.
  if (!state_ || !state_->acceptor.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    // Set before the byte is written, so the accepting thread finds it when it wakes.
    state_->stopping = true;
    // Wakes connections still waiting for their request; answers can still be written.
    for (int fd : state_->open) shutdown(fd, SHUT_RD);
  }
  char b = 1;
  while (write(state_->wake[1], &b, 1) < 0 && errno == EINTR) {
  }
  // After this join no new worker can appear, so the list taken below is complete.
  state_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    workers = std::move(state_->workers);
    state_->workers.clear();
    state_->finished.clear();
  }
  // Joined without the lock, which each worker needs for its last steps.
  for (auto& t : workers) t.join();
}

}  // namespace tv::pprof::http
