// The transport drives one libcurl easy handle per transfer inside its own multi handle, so that
// the caller's thread pumps the transfer: the response is returned as soon as its headers are in,
// the body is pulled as it is read (the transfer pauses when unread data piles up), and the
// request Context is checked at least every 50 ms (and by curl's progress callback), which aborts
// a cancelled transfer promptly. Idle handles keep their connections and are pooled per host.
#include "sdk/backend/httpclient/transport.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "core/text.h"
#include "core/timer.h"
#include "sdk/backend/httpclient/curl_lib.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

// Unread body bytes above which the transfer pauses until the reader catches up.
constexpr size_t kMaxBuffered = 1 << 20;
// Longest a single Pump sleeps in multi_poll, so it also bounds how late a passed header deadline
// is noticed.
constexpr int kPollMs = 50;

long Millis(absl::Duration d) { return static_cast<long>(absl::ToInt64Milliseconds(d)); }

// A CR or LF would end the header line and let the rest of the value pass as another header, and a
// NUL would cut short the C string given to curl.
bool ValidHeaderValue(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool IsLoopbackHost(std::string host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string lower = absl::AsciiStrToLower(host);
  if (lower == "localhost" || absl::EndsWith(lower, ".localhost")) return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// The URL parser leaves the brackets on an IPv6 host, so a leading '[' is enough to tell one.
bool IsIPLiteral(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

// A parsed http or https URL. The port is filled in even when the URL names none, and default_port
// records that case; url keeps the raw text.
struct ParsedURL {
  std::string scheme, host, port, url;
  bool default_port = false;
};

Result<ParsedURL> ParseURL(const std::string& raw) {
  if (!curl::Loaded()) return Error::New(curl::LoadError());
  CURLU* u = curl::url();
  ParsedURL out;
  // With no flags set, curl refuses a URL without a scheme instead of guessing one.
  CURLUcode rc = curl::url_set(u, CURLUPART_URL, raw.c_str(), 0);
  // Copies one piece of the URL into dst and frees curl's own string; dst stays as it was when the
  // piece is absent.
  auto part = [&](CURLUPart p, unsigned flags, std::string* dst) {
    char* v = nullptr;
    CURLUcode c = curl::url_get(u, p, &v, flags);
    if (c == CURLUE_OK && v) *dst = v;
    curl::free(v);
    return c;
  };
  if (rc == CURLUE_OK) rc = part(CURLUPART_SCHEME, 0, &out.scheme);
  if (rc == CURLUE_OK) rc = part(CURLUPART_HOST, 0, &out.host);
  if (rc == CURLUE_OK) {
    std::string explicit_port;
    out.default_port = part(CURLUPART_PORT, 0, &explicit_port) != CURLUE_OK;
    rc = part(CURLUPART_PORT, CURLU_DEFAULT_PORT, &out.port);
  }
  curl::url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Errorf("parse %s: invalid URL", Quote(RedactURLPassword(raw)));
  }
  // curl can parse schemes that it supports but this transport does not, so they are turned away
  // here.
  if (out.scheme != "http" && out.scheme != "https") {
    return Errorf("unsupported protocol scheme %s", Quote(out.scheme));
  }
  out.url = raw;
  return out;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  return host + ":" + port;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Error classification.

bool IsDownstreamHTTPError(const Error& err) {
  if (!err) return false;
  if (backend::IsDownstreamError(err)) return true;
  // An errno or an EOF by itself could come from something other than the network, so the checks
  // below ask for a payload that ties it to a network operation. An EOF may be tied by a URL error
  // instead.
  bool in_net_op = As<NetOpErrorPayload>(err) != nullptr;
  if (in_net_op) {
    if (const SysErrnoPayload* e = As<SysErrnoPayload>(err)) {
      switch (e->err) {
        case ECONNRESET:
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
          return true;
        default:
          break;
      }
    }
  }
  if (const DNSErrorPayload* d = As<DNSErrorPayload>(err); d && d->not_found) return true;
  if (As<CertificateErrorPayload>(err) != nullptr) return true;
  if (As<EOFPayload>(err) != nullptr && (in_net_op || As<URLErrorPayload>(err) != nullptr)) {
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Pooled handles and transfers.

struct Transport::Handle {
  // Each easy handle has its own multi. The connection cache lives in the multi, so a Handle
  // resting in the idle pool keeps its connections open.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Scheme, host and port of the last transfer, written by ReturnHandle and matched by TakeHandle.
  std::string host_key;
  Clock::time_point last_used;
  // The connection the last transfer used, while the handle is idle (only looked at, never
  // read from or closed here: curl owns it).
  curl_socket_t socket = CURL_SOCKET_BAD;

  Handle() {
    multi = curl::multi_init();
    easy = curl::easy_init();
    // TakeHandle may give this handle to another host while connections to earlier hosts are still
    // cached, so the cache is capped.
    curl::multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
  }
  ~Handle() {
    // The easy handle goes before the multi, whose cleanup then closes the cached connections.
    // Finish has already detached the easy handle by this time.
    curl::easy_cleanup(easy);
    curl::multi_cleanup(multi);
  }
};

struct Transport::Transfer {
  // Finish gives the handle and the host slot back through this pointer. When keep is null, the
  // transport must outlive the response body.
  Transport* t = nullptr;
  std::shared_ptr<Transport> keep;  // null when the transport is not shared-owned
  std::unique_ptr<Handle> h;
  std::string host_key;
  // Set only once AcquireHostSlot has succeeded, so a Transfer that gave up waiting does not
  // release a slot it never had.
  bool slot_held = false;
  Context ctx = Context::Background();
  std::optional<Clock::time_point> header_deadline;

  // curl keeps pointers to these three lists and does not copy them, so they must live until the
  // transfer has ended.
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* connect_to = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  DialContextFunc dial;
  // "host:port" of the target, passed to the custom dialer and also quoted in error texts.
  std::string dial_addr;
  // What the custom dialer reported. curl itself would only say that it could not connect, so
  // ErrorFor prefers this.
  Error dial_err;

  // The response while its headers arrive; handed out (and dropped here) once they are in.
  std::shared_ptr<Response> resp = std::make_shared<Response>();
  bool headers_done = false;
  std::string buf;
  // The unread bytes are buf from buf_pos to its end.
  size_t buf_pos = 0;
  bool paused = false;
  bool added = false;
  // Once set, h has been moved back to the pool and is null, so code must test done before it
  // touches h.
  bool done = false;
  Error err;  // set when done with a failure

  ~Transfer() {
    // Ends a live transfer before the lists are freed, since curl may use them until its handle is
    // removed.
    if (!done) Finish(Error::New("body closed"), /*aborted=*/true);
    curl::slist_free_all(headers);
    curl::slist_free_all(resolve);
    curl::slist_free_all(connect_to);
  }

  // curl calls this once for each header line, the status line and the closing blank line
  // included. Returning less than size * n would abort the transfer, so even ignored lines report
  // their full size.
  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* tr = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Trailers after the response was handed out are not kept.
    if (!tr->resp) return size * n;
    Response& r = *tr->resp;
    if (line.substr(0, 5) == "HTTP/") {
      // Each status line starts over, so headers of an interim reply such as 100 do not leak into
      // the final response.
      r.header = HttpHeader();
      size_t sp = line.find(' ');
      std::string proto(line.substr(0, sp));
      r.proto = proto == "HTTP/2" ? "HTTP/2.0" : proto;
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      int code = 0;
      // Builds the code digit by digit, and a non-digit resets it: "200" goes 2, 20, 200, while
      // "20x" ends as 0.
      for (char c : rest.substr(0, 3)) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : 0;
      r.status = code;
      r.status_text = std::string(TrimSpace(rest));
      // Only the bare code is left, so the usual phrase is added: "HTTP/2 200" becomes "200 OK".
      if (r.status_text.size() == 3) {
        // HTTP/2 has no reason phrase.
        std::string_view reason = HTTPStatusText(code);
        if (!reason.empty()) r.status_text.append(" ").append(reason);
      }
      return size * n;
    }
    if (line.empty()) {
      // A blank line ends one header block. After a 1xx status another block follows, so waiting
      // goes on; 101 is the exception, as no further status comes after it.
      if (r.status >= 200 || r.status == 101) tr->headers_done = true;
      return size * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      r.header.Add(line.substr(0, colon), std::string(TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* p) {
    auto* tr = static_cast<Transfer*>(p);
    // Tested before appending, so the buffer may pass the limit by one chunk. A paused chunk is
    // not lost: curl keeps it and delivers it again after the transfer resumes.
    if (tr->buf.size() - tr->buf_pos >= kMaxBuffered) {
      tr->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Everything stored has been read, so the string starts again from the front instead of
    // growing behind the read position.
    if (tr->buf_pos > 0 && tr->buf_pos == tr->buf.size()) {
      tr->buf.clear();
      tr->buf_pos = 0;
    }
    tr->buf.append(data, size * n);
    return size * n;
  }

  // A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK. This notices a cancelled
  // context while multi_perform is still working, before Pump gets to its own check.
  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(p)->ctx.Done() ? 1 : 0;
  }

  // Gives curl a socket that the custom dialer has already connected. The address curl offers is
  // ignored, because the dialer works from dial_addr. The dial runs inside multi_perform on the
  // caller's thread, so Pump waits for it. On success curl owns the socket and closes it.
  static curl_socket_t OnOpenSocket(void* p, curlsocktype, struct curl_sockaddr*) {
    auto* tr = static_cast<Transfer*>(p);
    auto fd = tr->dial(tr->ctx, "tcp", tr->dial_addr);
    if (!fd.ok()) {
      tr->dial_err = fd.error();
      return CURL_SOCKET_BAD;
    }
    return *fd;
  }

  static int OnSockOpt(void*, curl_socket_t, curlsocktype) {
    // Without this answer curl would call connect on a socket that is already connected.
    return CURL_SOCKOPT_ALREADY_CONNECTED;
  }

  // The error for a finished transfer that did not succeed.
  Error ErrorFor(CURLcode code) {
    // The most specific cause comes first: the dialer's own error, then the context's, and only
    // then curl's code, which may be a mere consequence of the other two.
    if (dial_err) return dial_err;
    if (ctx.Done()) return ctx.Err();
    CURL* e = h->easy;
    long os_errno = 0;
    curl::easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    std::string detail = errbuf[0] ? std::string(errbuf) : curl::easy_strerror(code);
    // Builds texts such as "dial tcp a.example:443: connect: connection refused" with the payload
    // that IsDownstreamHTTPError needs before it will look at an errno.
    auto net_err = [&](const std::string& op, const std::string& text) {
      return Error::New(absl::StrCat(op, " tcp ", dial_addr, ": ", text))
          .WithPayload(NetOpErrorPayload{op, "tcp", dial_addr});
    };
    switch (code) {
      case CURLE_ABORTED_BY_CALLBACK:
        return ctx.Err() ? ctx.Err() : ContextCanceled();
      case CURLE_COULDNT_RESOLVE_HOST: {
        // Splitting at the last colon drops the port and leaves the colons of an IPv6 host alone.
        std::string host = dial_addr.substr(0, dial_addr.rfind(':'));
        return Error::New(absl::StrCat("dial tcp: lookup ", host, ": no such host"))
            .WithPayload(NetOpErrorPayload{"dial", "tcp", dial_addr})
            .WithPayload(DNSErrorPayload{true});
      }
      case CURLE_COULDNT_CONNECT:
        if (os_errno != 0) {
          return net_err("dial", "connect: " + ErrnoText(static_cast<int>(os_errno)))
              .WithPayload(SysErrnoPayload{static_cast<int>(os_errno)});
        }
        return net_err("dial", detail);
      case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected = 0;
        // A connect time of zero means TCP never connected, so the operation is "dial". A timeout
        // during the TLS handshake comes after the connect and is reported as "read".
        curl::easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
        return net_err(connected == 0 ? "dial" : "read", "i/o timeout")
            .WithPayload(TimeoutPayload{});
      }
      case CURLE_PEER_FAILED_VERIFICATION:
        return Error::New("tls: failed to verify certificate: " + detail)
            .WithPayload(CertificateErrorPayload{});
      case CURLE_GOT_NOTHING:
        // The peer closed without sending a byte of the reply. Both payloads are attached, so the
        // error counts as downstream.
        return Error::New("EOF")
            .WithPayload(EOFPayload{})
            .WithPayload(NetOpErrorPayload{"read", "tcp", dial_addr});
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR: {
        std::string op = code == CURLE_RECV_ERROR ? "read" : "write";
        if (os_errno != 0) {
          return net_err(op, ErrnoText(static_cast<int>(os_errno)))
              .WithPayload(SysErrnoPayload{static_cast<int>(os_errno)});
        }
        return net_err(op, detail);
      }
      case CURLE_PARTIAL_FILE:
        // The connection ended before the announced body length was reached. The caller usually
        // meets this in Read, after the headers were returned.
        return Error::New("unexpected EOF")
            .WithPayload(EOFPayload{})
            .WithPayload(NetOpErrorPayload{"read", "tcp", dial_addr});
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
        return Error::New("tls: " + detail);
      default:
        return Error::New(detail);
    }
  }

  // Removes the handle from its multi and hands it back to the pool.
  void Finish(Error e, bool aborted) {
    // The first outcome stands. A later Close or the destructor finds done set and changes
    // nothing.
    if (done) return;
    done = true;
    err = std::move(e);
    if (h) {
      // Asked while the handle is still in its multi: curl forgets it on removal.
      h->socket = CURL_SOCKET_BAD;
      if (added && !aborted) curl::easy_getinfo(h->easy, CURLINFO_ACTIVESOCKET, &h->socket);
      if (added) curl::multi_remove_handle(h->multi, h->easy);
      added = false;
      // An aborted transfer leaves its connection unusable; curl closes it on removal.
      (void)aborted;
      t->ReturnHandle(std::move(h), host_key);
    }
    if (slot_held) {
      // The slot is freed after the handle is back in the pool, so a request waiting for this host
      // can pick up that handle and its connection.
      t->ReleaseHostSlot(host_key);
      slot_held = false;
    }
  }

  // One step: lets curl work, then waits up to kPollMs for activity.
  void Pump(bool awaiting_headers) {
    int running = 0;
    // The header, write, progress and socket callbacks run inside this call, on the thread that
    // pumps, so Transfer needs no lock.
    CURLMcode mc = curl::multi_perform(h->multi, &running);
    if (mc != CURLM_OK) return Finish(Error::New(curl::multi_strerror(mc)), true);
    int left = 0;
    while (CURLMsg* m = curl::multi_info_read(h->multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // Copied out before Finish, because removing the easy handle from the multi invalidates the
      // message.
      CURLcode rc = m->data.result;
      if (rc == CURLE_OK) return Finish(Error(), false);
      return Finish(ErrorFor(rc), true);
    }
    if (ctx.Done()) return Finish(ctx.Err(), true);
    // The deadline covers only the wait for headers; once a body is being read it no longer
    // applies.
    if (awaiting_headers && header_deadline && Clock::now() >= *header_deadline) {
      return Finish(
          Error::New("net/http: timeout awaiting response headers").WithPayload(TimeoutPayload{}),
          true);
    }
    // A paused transfer waits for its reader, so go back to Read at once instead of sleeping.
    if (paused) return;
    // Returns early when a socket becomes active or a curl timer falls due.
    curl::multi_poll(h->multi, nullptr, 0, kPollMs, nullptr);
    if (ctx.Done()) return Finish(ctx.Err(), true);
  }
};

namespace {

// The body of a transport response: reading pulls the transfer along.
class TransferBody final : public Body {
 public:
  explicit TransferBody(std::unique_ptr<Transport::Transfer> tr) : tr_(std::move(tr)) {}

  // Returns buffered bytes first and pumps only when there are none. The end of the body gives 0.
  // A failure is reported only after the bytes that arrived before it have been read, and later
  // calls repeat it.
  Result<size_t> Read(char* out, size_t n) override {
    if (closed_) return size_t{0};
    Transport::Transfer& tr = *tr_;
    for (;;) {
      size_t avail = tr.buf.size() - tr.buf_pos;
      if (avail > 0 && n > 0) {
        size_t k = std::min(n, avail);
        std::memcpy(out, tr.buf.data() + tr.buf_pos, k);
        tr.buf_pos += k;
        return k;
      }
      if (tr.done) {
        if (tr.err) return tr.err;
        return size_t{0};
      }
      if (tr.paused) {
        // Cleared before resuming, because curl may call OnWrite from within easy_pause, and that
        // call can set the flag again. The buffer is empty here, so there is room for the held
        // chunk.
        tr.paused = false;
        curl::easy_pause(tr.h->easy, CURLPAUSE_CONT);
        continue;
      }
      tr.Pump(false);
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Ending the transfer now gives back the handle and the host slot without waiting for the body
    // to be destroyed. With data still to come it counts as aborted.
    if (!tr_->done) tr_->Finish(Error::New("http: read on closed response body"), true);
  }

 private:
  std::unique_ptr<Transport::Transfer> tr_;
  bool closed_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transport.

Transport::Transport() = default;

Transport::~Transport() {
  if (sweep_timer_ != 0) TimerService::Default().Cancel(sweep_timer_);
}

namespace {

// True when the peer has closed (or reset) an idle connection, or sent on it unasked: it cannot
// carry another request.
bool PeerClosed(curl_socket_t s) {
  // No known socket means nothing can be checked, so the handle stays in the pool.
  if (s == CURL_SOCKET_BAD) return false;
  pollfd p{s, POLLIN | POLLRDHUP, 0};
  // A zero timeout makes this a glance that does not block. A failing poll counts as still open.
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

void Transport::SweepIdle() {
  std::vector<std::unique_ptr<Handle>> closed;  // destroyed after the lock is released
  std::lock_guard<std::mutex> l(mu_);
  const bool expire = IdleConnTimeout > absl::ZeroDuration();
  const auto limit = Clock::now() - absl::ToChronoNanoseconds(IdleConnTimeout);
  for (auto& h : idle_) {
    // Moving a handle out leaves a null entry that the erase below removes. The rest keep their
    // order, oldest first, which TakeHandle relies on.
    if ((expire && h->last_used < limit) || PeerClosed(h->socket)) closed.push_back(std::move(h));
  }
  idle_.erase(std::remove(idle_.begin(), idle_.end(), nullptr), idle_.end());
  // Nothing is left to watch; ReturnHandle starts the timer again with the next idle handle.
  if (idle_.empty() && sweep_timer_ != 0) {
    TimerService::Default().Cancel(sweep_timer_);
    sweep_timer_ = 0;
  }
}

// Drops expired handles, then prefers the newest idle one for this host, then the oldest for any
// other host, and creates one only when the pool is empty.
std::unique_ptr<Transport::Handle> Transport::TakeHandle(const std::string& host_key) {
  // Declared before the lock, so the expired handles close their connections after it is released.
  std::vector<std::unique_ptr<Handle>> expired;
  std::unique_ptr<Handle> out;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (IdleConnTimeout > absl::ZeroDuration()) {
      auto limit = Clock::now() - absl::ToChronoNanoseconds(IdleConnTimeout);
      for (auto& h : idle_) {
        if (h->last_used < limit) expired.push_back(std::move(h));
      }
      idle_.erase(std::remove(idle_.begin(), idle_.end(), nullptr), idle_.end());
    }
    // The most recently used handle of the same host first: it likely holds a live connection.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->host_key == host_key) {
        out = std::move(*it);
        // A reverse iterator's base lies one past its element. With three handles and it on the
        // last, it.base() is index 3 and next(it).base() is index 2, the element to erase.
        idle_.erase(std::next(it).base());
        break;
      }
    }
    if (!out && !idle_.empty()) {
      // Taking over another host's handle is fine, because curl matches cached connections to the
      // target itself.
      out = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }
  if (!out) out = std::make_unique<Handle>();
  return out;
}

void Transport::ReturnHandle(std::unique_ptr<Handle> h, const std::string& host_key) {
  h->host_key = host_key;
  h->last_used = Clock::now();
  std::unique_ptr<Handle> drop;  // declared before the lock: destroyed after it is released
  std::lock_guard<std::mutex> l(mu_);
  int same_host = 0;
  for (const auto& i : idle_) same_host += i->host_key == host_key ? 1 : 0;
  // Both limits count handles, not connections, and zero or less means no limit. With MaxIdleConns
  // at 100, a handle returned when 100 are idle is dropped.
  bool over_total = MaxIdleConns > 0 && static_cast<int>(idle_.size()) >= MaxIdleConns;
  bool over_host = MaxIdleConnsPerHost > 0 && same_host >= MaxIdleConnsPerHost;
  if (over_total || over_host) {
    drop = std::move(h);  // destroyed, closing its connections, after the lock is released
    return;
  }
  idle_.push_back(std::move(h));
  // Idle connections are looked at while there are any, so that those the peer closed and those
  // past the idle timeout are closed without waiting for the next request. A transport that no
  // shared_ptr owns is not looked at.
  if (sweep_timer_ == 0) {
    // A weak pointer, so the timer does not keep the transport alive.
    std::weak_ptr<Transport> weak = weak_from_this();
    if (!weak.expired()) {
      sweep_timer_ = TimerService::Default().Every(kIdleSweepPeriod, [weak] {
        if (auto t = weak.lock()) t->SweepIdle();
      });
    }
  }
}

Error Transport::AcquireHostSlot(const Context& ctx, const std::string& host_key) {
  std::unique_lock<std::mutex> l(mu_);
  // Waits for a free slot or for the context to end. The index creates a zero count for a new
  // host. MaxConnsPerHost must be above zero, or the condition could not become true; RoundTrip
  // checks that first.
  if (!WaitUntil(ctx, l, slot_cv_, [&] { return active_per_host_[host_key] < MaxConnsPerHost; })) {
    return ctx.Err();
  }
  ++active_per_host_[host_key];
  return Error();
}

void Transport::ReleaseHostSlot(const std::string& host_key) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Erasing at zero keeps the map from growing with every host ever contacted.
    if (--active_per_host_[host_key] <= 0) active_per_host_.erase(host_key);
  }
  slot_cv_.notify_all();  // the waiters may wait for other hosts
}

// Checks the request, takes a host slot and a handle, sets the options, pumps until the final
// headers are in, and moves the Transfer into the response body. An early return destroys the
// Transfer, which gives back whatever it had taken.
Result<std::shared_ptr<Response>> Transport::RoundTrip(Request& req) {
  if (req.ctx.Done()) return req.ctx.Err();
  auto parsed = ParseURL(req.url);
  if (!parsed.ok()) return parsed.error();
  const ParsedURL& u = *parsed;
  if (!IsHTTPToken(req.method)) return Errorf("net/http: invalid method %s", Quote(req.method));
  for (const auto& [name, values] : req.header.map()) {
    if (!IsHTTPToken(name)) return Errorf("net/http: invalid header field name %s", Quote(name));
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) {
        return Errorf("net/http: invalid header field value for %s", Quote(name));
      }
    }
  }
  if (!ValidHeaderValue(req.host)) return Error::New("http: invalid Host header");

  auto tr = std::make_unique<Transfer>();
  tr->t = this;
  tr->keep = weak_from_this().lock();
  tr->ctx = req.ctx;
  tr->host_key = absl::StrCat(u.scheme, "://", JoinHostPort(u.host, u.port));
  tr->dial_addr = JoinHostPort(u.host, u.port);
  if (MaxConnsPerHost > 0) {
    if (Error e = AcquireHostSlot(req.ctx, tr->host_key)) return e;
    tr->slot_held = true;
  }
  tr->h = TakeHandle(tr->host_key);
  CURL* e = tr->h->easy;
  // Wipes the options of the previous transfer, including pointers to its Transfer, but keeps live
  // connections and cached TLS sessions.
  curl::easy_reset(e);

  // Target, and the name to verify when it differs from the URL's host.
  std::string url = u.url;
  std::string host_header = req.host;
  const TLSConfig& tls = TLSClientConfig;
  if (u.scheme == "https" && !tls.ServerName.empty() && tls.ServerName != u.host) {
    CURLU* cu = curl::url();
    curl::url_set(cu, CURLUPART_URL, u.url.c_str(), 0);
    curl::url_set(cu, CURLUPART_HOST, tls.ServerName.c_str(), 0);
    char* rewritten = nullptr;
    if (curl::url_get(cu, CURLUPART_URL, &rewritten, 0) == CURLUE_OK && rewritten) url = rewritten;
    curl::free(rewritten);
    curl::url_cleanup(cu);
    tr->connect_to = curl::slist_append(
        nullptr, absl::StrCat(tls.ServerName, ":", u.port, ":", u.host, ":", u.port).c_str());
    curl::easy_setopt(e, CURLOPT_CONNECT_TO, tr->connect_to);
    if (host_header.empty()) host_header = u.default_port ? u.host : JoinHostPort(u.host, u.port);
  }
  curl::easy_setopt(e, CURLOPT_URL, url.c_str());
  // The path goes out as given: a signed request's signature covers that path, and removing dot
  // segments would send the request somewhere else.
  curl::easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Signals belong to the whole process, so curl must not use them for timeouts in a threaded
  // program.
  curl::easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(e, CURLOPT_ERRORBUFFER, tr->errbuf);
  // Without this, a proxy's 200 answer to CONNECT would reach OnHeader and pass for the final
  // response.
  curl::easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // HTTP/2 is tried only over TLS; plain http stays on HTTP/1.1.
  curl::easy_setopt(e, CURLOPT_HTTP_VERSION,
                    ForceAttemptHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);

  // Method and body.
  if (req.method == "HEAD") {
    // Tells curl that no body follows, whatever Content-Length the reply states.
    curl::easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl::easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST" || !req.body.empty()) {
      // The size must be set before the copy: curl then copies exactly that many bytes, so a body
      // may contain NULs.
      curl::easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl::easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    }
    // Setting post fields turned the request into a POST, so other methods that carry a body, such
    // as PUT, are renamed here. A DELETE without a body takes only this step.
    if (req.method != "POST") curl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Headers exactly as given: curl's own defaults are removed unless the request sets them.
  for (const auto& [name, values] : req.header.map()) {
    if (name == "Host") continue;
    for (const auto& v : values) {
      // curl reads "Name:" with no value as an order to remove the header; "Name;" sends it empty.
      std::string line = v.empty() ? name + ";" : absl::StrCat(name, ": ", v);
      tr->headers = curl::slist_append(tr->headers, line.c_str());
    }
  }
  if (host_header.empty() && req.header.Has("Host")) host_header = req.header.Get("Host");
  if (!host_header.empty()) {
    tr->headers = curl::slist_append(tr->headers, ("Host: " + host_header).c_str());
  }
  // A name with a bare colon stops curl from adding its own header, such as the form content type
  // it gives to a POST.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!req.header.Has(name)) {
      tr->headers = curl::slist_append(tr->headers, absl::StrCat(name, ":").c_str());
    }
  }
  curl::easy_setopt(e, CURLOPT_HTTPHEADER, tr->headers);

  // Connection settings.
  absl::Duration connect = DialTimeout;
  // curl has one limit for the TCP connect and the TLS handshake together. With the values of
  // NewHTTPTransport, https gets 30 + 10 = 40 seconds and http gets 30.
  if (u.scheme == "https" && connect > absl::ZeroDuration()) connect += TLSHandshakeTimeout;
  if (connect > absl::ZeroDuration())
    curl::easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(connect));
  if (KeepAlive > absl::ZeroDuration()) {
    // Whole seconds, at least one: 500 ms would otherwise round down to 0.
    long secs = std::max<long>(1, static_cast<long>(absl::ToInt64Seconds(KeepAlive)));
    curl::easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl::easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl::easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (ExpectContinueTimeout > absl::ZeroDuration()) {
    curl::easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(ExpectContinueTimeout));
  }
  if (IdleConnTimeout > absl::ZeroDuration()) {
    // A handle's last_used does not tell the age of each connection it caches, so curl is also
    // told not to reuse one idle for longer than this.
    curl::easy_setopt(e, CURLOPT_MAXAGE_CONN,
                      std::max<long>(1, static_cast<long>(absl::ToInt64Seconds(IdleConnTimeout))));
  }
  // A custom dialer wins over ProxyURL, which wins over the environment. When no branch applies,
  // curl reads the proxy variables itself.
  if (DialContext) {
    tr->dial = DialContext;
    curl::easy_setopt(e, CURLOPT_PROXY, "");
    curl::easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    curl::easy_setopt(e, CURLOPT_OPENSOCKETDATA, tr.get());
    curl::easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSockOpt);
    if (!IsIPLiteral(u.host)) {
      // The dialer is given the name; keep curl from resolving it locally.
      tr->resolve =
          curl::slist_append(nullptr, absl::StrCat(u.host, ":", u.port, ":127.0.0.1").c_str());
      curl::easy_setopt(e, CURLOPT_RESOLVE, tr->resolve);
    }
  } else if (!ProxyURL.empty()) {
    curl::easy_setopt(e, CURLOPT_PROXY, ProxyURL.c_str());
    curl::easy_setopt(e, CURLOPT_NOPROXY, "");
  } else if (!ProxyFromEnvironment || IsLoopbackHost(u.host)) {
    curl::easy_setopt(e, CURLOPT_PROXY, "");
  }

  // TLS.
  if (tls.InsecureSkipVerify) {
    curl::easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl::easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!tls.RootCAs.empty()) {
    // curl copies the bytes during setopt, so the local blob may go out of scope and the const
    // data is not written to.
    curl_blob blob{const_cast<char*>(tls.RootCAs.data()), tls.RootCAs.size(), CURL_BLOB_COPY};
    curl::easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    // Drops the default certificate directory, so that only the given roots count.
    curl::easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  // Used only as a pair; a certificate or a key alone is ignored.
  if (!tls.ClientCertificate.empty() && !tls.ClientKey.empty()) {
    curl_blob cert{const_cast<char*>(tls.ClientCertificate.data()), tls.ClientCertificate.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(tls.ClientKey.data()), tls.ClientKey.size(), CURL_BLOB_COPY};
    curl::easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl::easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl::easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl::easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (tls.MinVersion != 0 || tls.MaxVersion != 0) {
    auto min_of = [](uint16_t v) -> long {
      switch (v) {
        case 0x0301:
          return CURL_SSLVERSION_TLSv1_0;
        case 0x0302:
          return CURL_SSLVERSION_TLSv1_1;
        case 0x0303:
          return CURL_SSLVERSION_TLSv1_2;
        case 0x0304:
          return CURL_SSLVERSION_TLSv1_3;
        default:
          return CURL_SSLVERSION_DEFAULT;
      }
    };
    auto max_of = [](uint16_t v) -> long {
      switch (v) {
        case 0x0301:
          return CURL_SSLVERSION_MAX_TLSv1_0;
        case 0x0302:
          return CURL_SSLVERSION_MAX_TLSv1_1;
        case 0x0303:
          return CURL_SSLVERSION_MAX_TLSv1_2;
        case 0x0304:
          return CURL_SSLVERSION_MAX_TLSv1_3;
        default:
          return CURL_SSLVERSION_MAX_DEFAULT;
      }
    };
    // curl keeps the minimum in the low bits and the maximum in the high bits of one value, so
    // they are joined with OR. MinVersion 0x0303 with MaxVersion 0 means TLS 1.2 or later.
    curl::easy_setopt(e, CURLOPT_SSLVERSION, min_of(tls.MinVersion) | max_of(tls.MaxVersion));
  }

  // Callbacks.
  curl::easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  // Moving the unique_ptr into the body later does not move the Transfer, so this address stays
  // valid for the callbacks.
  curl::easy_setopt(e, CURLOPT_HEADERDATA, tr.get());
  curl::easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl::easy_setopt(e, CURLOPT_WRITEDATA, tr.get());
  // curl skips the progress callback unless this is switched off.
  curl::easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl::easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl::easy_setopt(e, CURLOPT_XFERINFODATA, tr.get());

  absl::Duration head = ResponseHeaderTimeout;
  // The shorter positive limit wins: 10 s on the transport and 3 s in the context give 3 s. Zero
  // or less on either side means no limit from there.
  if (const absl::Duration own = HeadTimeoutFromContext(req.ctx);
      own > absl::ZeroDuration() && (head <= absl::ZeroDuration() || own < head)) {
    head = own;
  }
  if (head > absl::ZeroDuration()) {
    // The clock starts before the connection is made, so connecting uses up part of this time.
    tr->header_deadline = Clock::now() + absl::ToChronoNanoseconds(head);
  }
  CURLMcode mc = curl::multi_add_handle(tr->h->multi, e);
  if (mc != CURLM_OK) {
    // added is still false, so Finish returns the handle without trying to remove it from the
    // multi.
    tr->Finish(Error::New(curl::multi_strerror(mc)), true);
    return tr->err;
  }
  tr->added = true;
  while (!tr->headers_done && !tr->done) tr->Pump(true);
  if (!tr->headers_done) return tr->err ? tr->err : Error::New("EOF").WithPayload(EOFPayload{});

  // The response owns the transfer (through its body), never the other way round.
  std::shared_ptr<Response> resp = std::move(tr->resp);
  curl_off_t len = -1;
  curl::easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  resp->content_length = req.method == "HEAD" ? len : (len >= 0 ? len : -1);
  resp->body = std::make_shared<TransferBody>(std::move(tr));
  return resp;
}

namespace {
// The round tripper of a transport: a named type, so that FromRoundTripper can find the
// transport again.
struct TransportRoundTripper {
  std::shared_ptr<Transport> t;
  Result<std::shared_ptr<Response>> operator()(Request& req) const { return t->RoundTrip(req); }
};
}  // namespace

RoundTripper Transport::AsRoundTripper(std::shared_ptr<Transport> t) {
  return TransportRoundTripper{std::move(t)};
}

// Null when rt holds any other callable, even a lambda that wraps a transport.
std::shared_ptr<Transport> Transport::FromRoundTripper(const RoundTripper& rt) {
  const auto* trt = rt.target<TransportRoundTripper>();
  return trt ? trt->t : nullptr;
}

// Each call creates a transport with an idle pool of its own.
std::shared_ptr<Transport> NewHTTPTransport() {
  auto t = std::make_shared<Transport>();
  t->ProxyFromEnvironment = true;
  t->DialTimeout = absl::Seconds(30);
  t->KeepAlive = absl::Seconds(30);
  t->ForceAttemptHTTP2 = true;
  t->MaxIdleConns = 100;
  t->IdleConnTimeout = absl::Seconds(90);
  t->TLSHandshakeTimeout = absl::Seconds(10);
  t->ExpectContinueTimeout = absl::Seconds(1);
  return t;
}

std::shared_ptr<Transport> DefaultTransport() {
  // Allocated once and never destroyed, so it can still be used while other statics are torn down
  // at exit. All callers share its pool and its settings.
  static const auto* t = new std::shared_ptr<Transport>(NewHTTPTransport());
  return *t;
}

// Setter and getter must use the same key object, so it is created once and kept.
const ContextKey<absl::Duration>& HeadTimeoutKey() {
  static const auto* k = new ContextKey<absl::Duration>();
  return *k;
}

Context WithHeadTimeout(const Context& ctx, absl::Duration d) {
  return ctx.WithValue(HeadTimeoutKey(), d);
}

// Zero when the context carries no limit, which RoundTrip takes as none.
absl::Duration HeadTimeoutFromContext(const Context& ctx) {
  const absl::Duration* d = ctx.Value(HeadTimeoutKey());
  return d ? *d : absl::ZeroDuration();
}

}  // namespace tv::httpclient
