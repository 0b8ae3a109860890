/*
 * Builds dial functions that reach a data source through a SOCKS5 proxy, and times and classifies
 * their results. New settles the options, reading the environment when an enabled client has no
 * configuration. ClientImpl then turns them into Socks5Settings, with a TLS context unless
 * insecure mode is set, and returns a lambda that calls DialSocks5. The lambda holds its own
 * copies, so it does not depend on the client's lifetime. Its metric label comes from
 * DialErrorCode, which reads the ending of the error text, so the wording in the SOCKS dialer and
 * the codes here must change together.
 */
#include "sdk/backend/httpclient/proxy.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "core/fd_io.h"
#include "sdk/backend/httpclient/pem.h"
#include "sdk/backend/httpclient/socks5.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"
#include "sdk/metrics/metrics.h"
#include "sdk/metrics/registry.h"

namespace tv::proxy {

namespace {

// The histogram is built and registered once, on the first call, by the initializer of a
// function-local static. The pointer is never deleted, so dials still running while the process
// exits can record into it.
metrics::HistogramVec& DialDuration() {
  static const std::shared_ptr<metrics::HistogramVec>* h = [] {
    metrics::HistogramOpts o;
    o.namespace_name = "tavolin";
    o.name = "secure_socks_requests_duration";
    o.help = "Duration of requests to the secure socks proxy";
    auto v = metrics::NewHistogramVec(o, {"code", "datasource", "datasource_type"});
    metrics::DefaultRegistry().MustRegister(v);
    return new std::shared_ptr<metrics::HistogramVec>(v);
  }();
  return **h;
}

// Forces registration during static initialization, so the metric exists before the first dial.
[[maybe_unused]] const bool kMetricsRegistered = (DialDuration(), true);

bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  auto b = config::ParseBool(v);
  return b && *b;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Appends the certificates of pem to store. Every PEM block must be a certificate.
Error AppendCerts(X509_STORE* store, const std::string& pem, int* added) {
  std::vector<httpclient::PEMBlock> blocks = httpclient::DecodePEMBlocks(pem);
  // This pass runs before anything is added, so a text with one foreign block, such as a private
  // key, is refused with the store untouched.
  for (const auto& b : blocks) {
    if (b.type != "CERTIFICATE") return Error::New("root ca is invalid");
  }
  int n = 0;
  for (const auto& b : blocks) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    // A CERTIFICATE block that does not parse is skipped; the text as a whole fails only if
    // nothing was added from it.
    if (!cert) continue;
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
    // The store holds its own reference, so this one is released whether or not the add succeeded.
    X509_free(cert);
  }
  ERR_clear_error();
  *added += n;
  return n > 0 ? Error() : Error::New("no certificates");
}

// The TLS context for the connection to the proxy: client certificate, roots, TLS 1.3 minimum.
Result<std::shared_ptr<SSL_CTX>> TLSContext(const config::ClientCfg& cfg) {
  std::string cert_pem = cfg.ClientCertVal;
  std::string key_pem = cfg.ClientKeyVal;
  // A PEM value wins over a file path, and the certificate and the key are settled separately, so
  // one may come from a value and the other from a file.
  if (cert_pem.empty() && !cfg.ClientCert.empty()) {
    auto c = ReadFile(cfg.ClientCert);
    if (!c.ok()) return c.error();
    cert_pem = *c;
  }
  if (key_pem.empty() && !cfg.ClientKey.empty()) {
    auto k = ReadFile(cfg.ClientKey);
    if (!k.ok()) return k.error();
    key_pem = *k;
  }
  // Checking the pair first gives a precise error and means the context below is filled from a
  // certificate and key known to match.
  if (Error e = httpclient::CheckX509KeyPair(cert_pem, key_pem)) return e;

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return Error::New("tls: cannot create context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // On a client this makes the handshake fail when the proxy's certificate does not verify against
  // the roots loaded below.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  // Client certificate chain and key.
  bool leaf = true;
  for (const auto& b : httpclient::DecodePEMBlocks(cert_pem)) {
    if (b.type != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    if (!c) continue;
    // The first certificate that parses is the client's own and the later ones are its chain, so
    // order in the PEM text matters. SSL_CTX_use_certificate takes its own reference, which is why
    // only this branch frees the certificate.
    if (leaf) {
      SSL_CTX_use_certificate(ctx.get(), c);
      X509_free(c);
      leaf = false;
    } else {
      SSL_CTX_add_extra_chain_cert(ctx.get(), c);  // takes ownership
    }
  }
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return Error::New("tls: failed to parse private key");
  }
  // The context keeps its own reference to the key.
  EVP_PKEY_free(key);

  // Roots: none of the system's.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int added = 0;
  // The PEM values when given, else the files.
  for (const auto& path : cfg.RootCAsVals.empty() ? cfg.RootCAs : std::vector<std::string>{}) {
    if (path.empty()) continue;
    auto pem = ReadFile(path);
    if (!pem.ok()) return pem.error();
    if (Error e = AppendCerts(store, *pem, &added)) {
      // AppendCerts has two failures, told apart by their text: a foreign block is reported as it
      // is, while a text without usable certificates is reported with its path. Changing that text
      // there means changing it here and in the loop below.
      if (e.Text() == "root ca is invalid") return e;
      return Errorf("failed to append CA certificate %s", path);
    }
  }
  for (const auto& pem : cfg.RootCAsVals) {
    if (Error e = AppendCerts(store, pem, &added)) {
      if (e.Text() == "root ca is invalid") return e;
      return Error::New("failed to append CA certificate to pool");
    }
  }
  // Reached with zero when no roots were configured or the listed paths were all empty strings.
  // Without this check the context would trust no one and fail only at the first handshake.
  if (added == 0) return Error::New("one or more root ca are required");
  ERR_clear_error();
  return ctx;
}

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(std::optional<Options> opts) : opts_(std::move(opts)) {}

  bool SecureSocksProxyEnabled() const override {
    return opts_ && opts_->Enabled && opts_->ClientCfg.has_value();
  }

  Error ConfigureSecureSocksHTTPProxy(httpclient::Transport& transport) const override {
    // A disabled client leaves the transport as it is and reports success, so callers need not
    // test for it first.
    if (!SecureSocksProxyEnabled()) return Error();
    // The default transport is shared by the whole process, so a change to it would send unrelated
    // traffic through the proxy. The test compares addresses, so a separate copy of it is
    // accepted.
    if (&transport == httpclient::DefaultTransport().get()) {
      return Error::New("cannot configure the default http transport");
    }
    auto dialer = NewSecureSocksProxyContextDialer();
    if (!dialer.ok()) return dialer.error();
    transport.DialContext = std::move(dialer).value();
    return Error();
  }

  Result<httpclient::DialContextFunc> NewSecureSocksProxyContextDialer() const override {
    // Asks only for a configuration, not for Enabled; the enabled check belongs to
    // ConfigureSecureSocksHTTPProxy.
    if (!opts_ || !opts_->ClientCfg) return Error::New("secure socks proxy is not configured");
    const config::ClientCfg& cfg = *opts_->ClientCfg;
    Socks5Settings s;
    s.proxy_address = cfg.ProxyAddress;
    TimeoutOptions to = opts_->Timeouts.value_or(TimeoutOptions());
    s.timeout = to.Timeout;
    s.keep_alive = to.KeepAlive;
    s.auth = opts_->Auth;
    s.server_name = cfg.ServerName;
    if (!cfg.AllowInsecure) {
      // Certificates are loaded once, when the dialer is built. Bad files therefore fail here
      // rather than on a dial, and a file changed later has no effect on this dialer.
      auto tls = TLSContext(cfg);
      if (!tls.ok()) return Wrap(tls.error(), "instantiating tls dialer");
      s.tls = std::move(tls).value();
    }
    std::string ds_name = opts_->DatasourceName;
    std::string ds_type = opts_->DatasourceType;
    return httpclient::DialContextFunc(
        [s, ds_name, ds_type](const Context& ctx, const std::string& network,
                              const std::string& addr) -> Result<int> {
          auto logger = log::DefaultLogger();
          // A context that has already ended is not counted as a dial: nothing is observed and the
          // error is returned without the downstream mark.
          if (ctx.Done()) {
            logger->Debug("context cancelled or deadline exceeded, returning context error");
            return ctx.Err();
          }
          auto start = std::chrono::steady_clock::now();
          auto fd = DialSocks5(ctx, s, addr);
          double secs =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          // The code is computed from the raw error, before DownstreamError wraps it below.
          std::string code = fd.ok() ? "0" : DialErrorCode(fd.error());
          DialDuration().WithLabelValues({code, ds_name, ds_type}).Observe(secs);
          if (fd.ok()) return fd;
          const Error& err = fd.error();
          if (As<httpclient::NetOpErrorPayload>(err)) {
            logger->Error("received opErr from dialer", "network", network, "addr", addr, "opErr",
                          err, "code", code);
          } else {
            logger->Error("received err from dialer", "network", network, "addr", addr, "err", err);
          }
          return backend::DownstreamError(err);
        });
  }

 private:
  std::optional<Options> opts_;
};

}  // namespace

std::string DialErrorCode(const Error& err) {
  if (!err) return "0";
  // Errors without this payload did not come from a network or SOCKS step; a failed certificate
  // check or local relay setup ends here.
  if (As<httpclient::NetOpErrorPayload>(err) == nullptr) return "dial_error";
  const std::string& msg = err.Text();
  // DialSocks5 puts the reply text at the end of its message, so "...: unknown error connection
  // refused" gives "5". Matching the end keeps addresses earlier in the message from counting.
  for (int code = 1; code <= 8; ++code) {
    if (absl::EndsWith(msg, Socks5ReplyText(code))) return std::to_string(code);
  }
  if (absl::EndsWith(msg, "EOF")) return "eof_error";
  if (absl::EndsWith(msg, "i/o timeout")) return "io_timeout_error";
  if (absl::EndsWith(msg, "context canceled") || absl::EndsWith(msg, "operation was canceled")) {
    return "context_canceled_error";
  }
  // Reply numbers above 8 have no text of their own: "unknown error unknown code: 9" has its
  // digits 14 characters after the match and gives "9".
  size_t at = msg.find("unknown code: ");
  if (at != std::string::npos) {
    size_t start = at + 14;
    size_t end = start;
    while (end < msg.size() && msg[end] >= '0' && msg[end] <= '9') ++end;
    if (end > start) return msg.substr(start, end - start);
  }
  return "socks_unknown_error";
}

std::optional<config::ClientCfg> ClientCfgFromEnv() {
  const char* enabled = std::getenv("TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED");
  // An unset variable counts as enabled. One that is set must parse as true, otherwise there is no
  // configuration.
  if (enabled && !EnvTrue("TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED")) return std::nullopt;
  std::string address = Env("TV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS");
  if (address.empty()) return std::nullopt;
  config::ClientCfg cfg;
  cfg.ProxyAddress = address;
  // Insecure mode needs only the address, so it returns before the certificate variables are read.
  if (EnvTrue("TV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE")) {
    cfg.AllowInsecure = true;
    return cfg;
  }
  cfg.ClientCert = Env("TV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT");
  cfg.ClientKey = Env("TV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY");
  std::string roots = Env("TV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT");
  cfg.ServerName = Env("TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME");
  // Over TLS the four settings stand or fall together: one missing value means no configuration
  // rather than a partial one.
  if (cfg.ClientCert.empty() || cfg.ClientKey.empty() || roots.empty() || cfg.ServerName.empty()) {
    return std::nullopt;
  }
  auto cert = ReadFile(cfg.ClientCert);
  auto key = ReadFile(cfg.ClientKey);
  if (!cert.ok() || !key.ok()) return std::nullopt;
  cfg.ClientCertVal = *cert;
  cfg.ClientKeyVal = *key;
  // Several root files may be listed, separated by spaces, so a path cannot itself contain one.
  // Runs of spaces produce no empty entries.
  for (absl::string_view path : absl::StrSplit(roots, ' ', absl::SkipEmpty())) {
    auto pem = ReadFile(std::string(path));
    if (!pem.ok()) return std::nullopt;
    cfg.RootCAs.emplace_back(path);
    // The contents are stored beside the paths, and TLSContext prefers contents, so the files are
    // not read again when a dialer is built.
    cfg.RootCAsVals.push_back(*pem);
  }
  return cfg;
}

std::shared_ptr<Client> New(const std::optional<Options>& opts) {
  if (!opts) return std::make_shared<ClientImpl>(std::nullopt);
  Options o = *opts;
  if (!o.Timeouts) o.Timeouts = TimeoutOptions();
  // The environment is read once, here, and only for an enabled client without a configuration. If
  // it yields none, the client reports itself as disabled.
  if (!o.ClientCfg && o.Enabled) o.ClientCfg = ClientCfgFromEnv();
  return std::make_shared<ClientImpl>(std::move(o));
}

}  // namespace tv::proxy
