/*
 * Builds HTTP clients and transports from options and sends requests through them. Options are
 * completed with defaults, turned into a TLS configuration and a transport, and wrapped in the
 * middleware chain; Client::Do then adds the overall timeout and the error text. Provider merges
 * its own settings into those of a call, uses the same path, and applies its remaining hooks to
 * the finished transport and client.
 */
#include "sdk/backend/httpclient/client.h"

#include <set>

#include "absl/strings/ascii.h"
#include "core/text.h"
#include "sdk/backend/httpclient/pem.h"
#include "sdk/backend/httpclient/proxy.h"

namespace tv::httpclient {

namespace {

// Cancels the client's timeout context once the body is closed or dropped.
class CancelOnCloseBody final : public Body {
 public:
  CancelOnCloseBody(std::shared_ptr<Body> inner, Context::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  // Covers a body dropped without Close. After Close this calls cancel_ a second time, so the
  // function must tolerate repeated calls.
  ~CancelOnCloseBody() override { cancel_(); }
  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  void Close() override {
    inner_->Close();
    cancel_();
  }

 private:
  std::shared_ptr<Body> inner_;
  Context::CancelFunc cancel_;
};

// "GET" -> "Get".
std::string OpName(const std::string& method) {
  std::string s = absl::AsciiStrToLower(method);
  if (!s.empty()) s[0] = absl::ascii_toupper(static_cast<unsigned char>(s[0]));
  return s;
}

// Fills what the options leave out: default timeouts and middlewares.
Options Completed(Options o) {
  // Only unset options are filled: an empty middleware list stays empty. Completing the options
  // again changes nothing, which lets NewClient and GetTransport both do it.
  if (!o.Timeouts) o.Timeouts = DefaultTimeoutOptions();
  if (!o.Middlewares) o.Middlewares = DefaultMiddlewares();
  return o;
}

Result<std::shared_ptr<Client>> NewClient(const Options& opts, std::shared_ptr<Transport>* created) {
  Options o = Completed(opts);
  auto rt = GetTransport(o, created);
  if (!rt.ok()) return rt.error();
  auto c = std::make_shared<Client>();
  c->Transport = std::move(rt).value();
  c->Timeout = o.Timeouts->Timeout;
  // Runs last, so the hook sees the finished transport and timeout and may replace either.
  if (o.ConfigureClient) o.ConfigureClient(o, *c);
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client.

Result<std::shared_ptr<Response>> Client::Do(Request req) const {
  if (!Transport) return Error::New("http: no transport");
  Context::CancelFunc cancel;
  // Noted before the call, together with parent, to tell the client's own timeout from a context
  // that the caller ended.
  bool parent_done_before = req.ctx.Done();
  Context parent = req.ctx;
  if (Timeout > absl::ZeroDuration()) {
    auto [c, cf] = req.ctx.WithTimeout(absl::ToChronoNanoseconds(Timeout));
    req.ctx = c;
    cancel = cf;
  }
  std::string op = OpName(req.method);
  // Errors show the URL without its password.
  std::string url = RedactURLPassword(req.url);
  auto res = Transport(req);
  if (!res.ok()) {
    // No body will be handed out to cancel the timeout context later, so it is cancelled here.
    if (cancel) cancel();
    const Error& err = res.error();
    std::string text = err.Text();
    // The note is added only if a client timeout was set and the caller's context was live both
    // before and after the call.
    if (cancel && !parent_done_before && !parent.Done() && Is(err, DeadlineExceeded())) {
      text += " (Client.Timeout exceeded while awaiting headers)";
    }
    return Error::WithCauses(op + " " + Quote(url) + ": " + text, {err})
        .WithPayload(URLErrorPayload{op, url});
  }
  // The timeout also covers reading the body, so its context must outlive this function; the
  // wrapper cancels it on close or destruction.
  if (cancel) (*res)->body = std::make_shared<CancelOnCloseBody>((*res)->body, cancel);
  return res;
}

Result<std::shared_ptr<Response>> Client::Get(const Context& ctx, const std::string& url) const {
  Request req;
  req.ctx = ctx;
  req.url = url;
  return Do(std::move(req));
}

Result<std::shared_ptr<Client>> New() { return NewClient(Options(), nullptr); }
Result<std::shared_ptr<Client>> New(const Options& opts) { return NewClient(opts, nullptr); }

// ---------------------------------------------------------------------------------------------
// TLS configuration and transport.

Result<TLSConfig> GetTLSConfig() { return TLSConfig(); }

Result<TLSConfig> GetTLSConfig(const Options& opts) {
  TLSConfig c;
  if (opts.TLS) {
    const TLSOptions& t = *opts.TLS;
    c.InsecureSkipVerify = t.InsecureSkipVerify;
    c.ServerName = t.ServerName;
    if (!t.CACertificate.empty()) {
      // A CA text without a single certificate is an error here instead of an empty set of roots
      // later.
      if (CountPEMCertificates(t.CACertificate) == 0) {
        return Error::New("failed to parse TLS CA PEM certificate");
      }
      c.RootCAs = t.CACertificate;
    }
    // The pair is used only when both halves are set, and is then checked for matching before it
    // is stored.
    if (!t.ClientCertificate.empty() && !t.ClientKey.empty()) {
      if (Error e = CheckX509KeyPair(t.ClientCertificate, t.ClientKey)) return e;
      c.ClientCertificate = t.ClientCertificate;
      c.ClientKey = t.ClientKey;
    }
    c.MinVersion = t.MinVersion;
    c.MaxVersion = t.MaxVersion;
  }
  // Runs after all fields are set, so the hook has the last word within this function.
  if (opts.ConfigureTLSConfig) opts.ConfigureTLSConfig(opts, c);
  return c;
}

Result<RoundTripper> GetTransport() { return Transport::AsRoundTripper(NewHTTPTransport()); }

Result<RoundTripper> GetTransport(const Options& opts) { return GetTransport(opts, nullptr); }

Result<RoundTripper> GetTransport(const Options& opts, std::shared_ptr<Transport>* created) {
  Options o = Completed(opts);
  auto tls = GetTLSConfig(o);
  if (!tls.ok()) return tls.error();
  auto t = std::make_shared<Transport>();
  const TimeoutOptions& to = *o.Timeouts;
  t->TLSClientConfig = std::move(tls).value();
  t->ProxyFromEnvironment = true;
  t->DialTimeout = to.DialTimeout;
  t->KeepAlive = to.KeepAlive;
  t->ResponseHeaderTimeout = to.Timeout;
  t->TLSHandshakeTimeout = to.TLSHandshakeTimeout;
  t->ExpectContinueTimeout = to.ExpectContinueTimeout;
  t->MaxConnsPerHost = to.MaxConnsPerHost;
  t->MaxIdleConns = to.MaxIdleConns;
  t->MaxIdleConnsPerHost = to.MaxIdleConnsPerHost;
  t->IdleConnTimeout = to.IdleConnTimeout;
  // The hook sees the transport with all option values filled in; the secure SOCKS proxy is set up
  // after it.
  if (o.ConfigureTransport) o.ConfigureTransport(o, *t);
  std::vector<Middleware> mws = *o.Middlewares;
  if (o.ConfigureMiddleware) mws = o.ConfigureMiddleware(o, std::move(mws));
  // The hook may have changed the list, so it is written back: Chain gets o as well as mws and
  // both must agree.
  o.Middlewares = mws;

  auto proxy = proxy::New(o.ProxyOptions);
  if (proxy->SecureSocksProxyEnabled()) {
    if (Error e = proxy->ConfigureSecureSocksHTTPProxy(*t)) return e;
  }

  // Checked after ConfigureMiddleware, so names it adds count too. Unnamed middlewares may repeat;
  // a second "a" fails the whole call.
  std::set<std::string> names;
  for (const Middleware& m : mws) {
    if (m.name.empty()) continue;
    if (!names.insert(m.name).second) {
      return Errorf("middleware with name %s already exists", m.name);
    }
  }
  // Set only on success. It is the transport inside the chain, which lets the Provider adjust it
  // afterwards.
  if (created) *created = t;
  return Chain(o, mws, Transport::AsRoundTripper(t));
}

// ---------------------------------------------------------------------------------------------
// Provider.

Provider::Provider() {
  opts_.Timeout = DefaultTimeoutOptions();
  opts_.Middlewares = DefaultMiddlewares();
}

Provider NewProvider() { return Provider(); }
Provider NewProvider(ProviderOptions opts) { return Provider(std::move(opts)); }

// With call given, its own Timeouts and TLS are kept and the provider's middlewares follow the
// call's: {a} and {b, c} give {a, b, c}. A name in both lists makes GetTransport fail unless
// ConfigureMiddleware removes one. Without call, the provider's values are used.
Options Provider::ClientOptions(const Options* call) const {
  Options o;
  if (call) {
    o = *call;
    if (opts_.Middlewares) {
      if (!o.Middlewares) o.Middlewares.emplace();
      o.Middlewares->insert(o.Middlewares->end(), opts_.Middlewares->begin(),
                            opts_.Middlewares->end());
    }
  } else {
    o.Timeouts = opts_.Timeout;
    o.TLS = opts_.TLS;
    o.Middlewares = opts_.Middlewares;
  }
  ConfigureMiddlewareFunc first = o.ConfigureMiddleware;
  ConfigureMiddlewareFunc second = opts_.ConfigureMiddleware;
  if (first && second) {
    o.ConfigureMiddleware = [first, second](const Options& opts, std::vector<Middleware> mws) {
      // The call's hook runs first and the provider's gets its result, so the provider decides
      // last.
      return second(opts, first(opts, std::move(mws)));
    };
  } else if (second) {
    o.ConfigureMiddleware = second;
  }
  return o;
}

Result<std::shared_ptr<Client>> Provider::NewFor(const Options* call) const {
  Options o = ClientOptions(call);
  std::shared_ptr<Transport> t;
  auto c = NewClient(o, &t);
  if (!c.ok()) return c;
  // These three hooks are not merged by ClientOptions. They run after the call's own hooks and
  // after the chain is built, and change t and the client in place.
  if (opts_.ConfigureTLSConfig) opts_.ConfigureTLSConfig(o, t->TLSClientConfig);
  if (opts_.ConfigureTransport) opts_.ConfigureTransport(o, *t);
  if (opts_.ConfigureClient) opts_.ConfigureClient(o, **c);
  return c;
}

Result<std::shared_ptr<Client>> Provider::New() const { return NewFor(nullptr); }

Result<std::shared_ptr<Client>> Provider::New(const Options& opts) const { return NewFor(&opts); }

Result<RoundTripper> Provider::GetTransport() const {
  Options o = ClientOptions(nullptr);
  std::shared_ptr<Transport> t;
  // Qualified, because the unqualified name would find the member functions. The hooks then follow
  // as in NewFor, except ConfigureClient, as there is no client.
  auto rt = httpclient::GetTransport(o, &t);
  if (!rt.ok()) return rt;
  if (opts_.ConfigureTLSConfig) opts_.ConfigureTLSConfig(o, t->TLSClientConfig);
  if (opts_.ConfigureTransport) opts_.ConfigureTransport(o, *t);
  return rt;
}

Result<RoundTripper> Provider::GetTransport(const Options& opts) const {
  Options o = ClientOptions(&opts);
  std::shared_ptr<Transport> t;
  auto rt = httpclient::GetTransport(o, &t);
  if (!rt.ok()) return rt;
  if (opts_.ConfigureTLSConfig) opts_.ConfigureTLSConfig(o, t->TLSClientConfig);
  if (opts_.ConfigureTransport) opts_.ConfigureTransport(o, *t);
  return rt;
}

Result<TLSConfig> Provider::GetTLSConfig() const {
  Options o = ClientOptions(nullptr);
  auto c = httpclient::GetTLSConfig(o);
  // The provider's hook runs after the one in the options and is skipped on error, when there is
  // no configuration to change.
  if (c.ok() && opts_.ConfigureTLSConfig) opts_.ConfigureTLSConfig(o, *c);
  return c;
}

Result<TLSConfig> Provider::GetTLSConfig(const Options& opts) const {
  Options o = ClientOptions(&opts);
  auto c = httpclient::GetTLSConfig(o);
  if (c.ok() && opts_.ConfigureTLSConfig) opts_.ConfigureTLSConfig(o, *c);
  return c;
}

}  // namespace tv::httpclient
