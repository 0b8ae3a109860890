/*
 * Runs the SOCKS5 proxy client against servers started inside the test process. The fixture tests
 * build options, pass them through httpclient::New or a bare dialer, and judge the outcome by the
 * response, the fake proxy's records, the error's source and the metrics text. The metrics
 * registry is shared by the whole process, so a case that looks for a sample uses a datasource
 * name of its own. The remaining tests need no fixture: they cover enabling, configuration from
 * environment variables, the mapping of dial errors to metric codes, and the loopback socket pair.
 */
#include "sdk/backend/httpclient/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "sdk/backend/httpclient/client.h"
#include "sdk/backend/httpclient/socks5.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/metrics/registry.h"
#include "tests/fakes/socks5/socks5_server.h"
#include "tests/fakes/socks5/testpki.h"
#include "tests/sdk/backend/httpclient/local_server.h"

namespace tv::proxy {
namespace {

using fakes::Socks5Server;
using fakes::Socks5ServerOptions;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The body is a fixed marker, so a test that reads it back knows the request got through to
    // this target.
    target_.srv().Get("/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("via proxy", "text/plain");
    });
    target_.Start();
  }

  // Client options routing through the proxy at address.
  static httpclient::Options ProxiedOptions(config::ClientCfg cfg, std::string ds = "ds1") {
    Options p;
    p.Enabled = true;
    p.DatasourceName = ds;
    p.DatasourceType = "athena";
    // These credentials must equal the first two values given to Socks5Server for authentication
    // to succeed. WrongPasswordFails changes the server's password and leaves this one alone.
    p.Auth = AuthOptions{"alice", "secret"};
    // DialCodes waits for a timeout from a stalled proxy, so a longer dial timeout here would
    // lengthen that test.
    p.Timeouts = TimeoutOptions{absl::Milliseconds(500), absl::Seconds(30)};
    p.ClientCfg = std::move(cfg);
    httpclient::Options o;
    o.ProxyOptions = p;
    return o;
  }

  // Gives a complete, valid TLS configuration that tests then spoil one field at a time. The Val
  // fields take PEM text, not paths. ServerName has to match the name proxy_cert_ was issued for.
  config::ClientCfg TLSCfg(const std::string& address) const {
    config::ClientCfg cfg;
    cfg.ProxyAddress = address;
    cfg.ServerName = "proxy.local";
    cfg.ClientCertVal = client_.cert_pem;
    cfg.ClientKeyVal = client_.key_pem;
    cfg.RootCAsVals = {pki_.ca().cert_pem};
    return cfg;
  }

  // If gathering fails, the error text is returned in place of the metrics, so a search for a
  // sample fails and tests that print this text show the reason.
  static std::string Metrics() {
    auto t = metrics::GatherText(metrics::DefaultRegistry());
    return t.ok() ? *t : t.error().Text();
  }

  testing::LocalServer target_;
  // Must stay declared before proxy_cert_ and client_: members are initialised in declaration
  // order, and both are issued by this PKI.
  fakes::TestPKI pki_;
  fakes::CertKey proxy_cert_ = pki_.Issue("proxy.local", {"proxy.local"}, {});
  fakes::CertKey client_ = pki_.Issue("plugin", {}, {});
};

TEST_F(ProxyTest, PlainWithAuth) {
  // The values are positional: user, password, the proxy's certificate and key, the CA for client
  // certificates, the SOCKS reply code, and whether to stall. Empty PEM values go with
  // AllowInsecure on the client side.
  Socks5Server proxy({"alice", "secret", "", "", "", 0, false});
  config::ClientCfg cfg;
  cfg.ProxyAddress = proxy.address();
  cfg.AllowInsecure = true;
  auto c = httpclient::New(ProxiedOptions(cfg, "plain_ds"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Two requests: the second reuses the proxied connection.
  for (int i = 0; i < 2; ++i) {
    // The URL uses the name localhost, not an address, so that the check on the proxy's targets
    // can show the name arriving unresolved.
    auto res = (*c)->Get(Context::Background(), target_.URL("http", "localhost") + "/");
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(*(*res)->ReadBody(), "via proxy");
  }
  // The name is resolved by the proxy.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"localhost:" + std::to_string(target_.port())});
  // One entry after two requests shows that authentication happened once, for the one shared
  // connection.
  EXPECT_EQ(proxy.users(), std::vector<std::string>{"alice"});
  // The histogram counts dials, not requests: two requests over one connection leave the count at
  // 1, while a second dial would make it 2.
  EXPECT_NE(Metrics().find(
                R"(tavolin_secure_socks_requests_duration_count{code="0",datasource="plain_ds",datasource_type="athena"} 1)"),
            std::string::npos)
      << Metrics();
}

TEST_F(ProxyTest, WrongPasswordFails) {
  // The server expects "other" but ProxiedOptions sends "secret".
  Socks5Server proxy({"alice", "other", "", "", "", 0, false});
  config::ClientCfg cfg;
  cfg.ProxyAddress = proxy.address();
  cfg.AllowInsecure = true;
  auto c = httpclient::New(ProxiedOptions(cfg, "auth_ds"));
  ASSERT_TRUE(c.ok());
  auto res = (*c)->Get(Context::Background(), target_.URL() + "/");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Text().find("username/password authentication failed"), std::string::npos)
      << res.error().Text();
  // The authentication message matches none of the phrases with a code of their own, so it gets
  // the fallback code that DialErrorCodes also checks with "something else".
  EXPECT_NE(Metrics().find(R"(code="socks_unknown_error",datasource="auth_ds")"), std::string::npos);
}

TEST_F(ProxyTest, TLSWithClientCertificate) {
  // With PEM values set, the proxy speaks TLS and gets the CA that issued client_, which is the
  // certificate TLSCfg presents.
  Socks5Server proxy({"alice", "secret", proxy_cert_.cert_pem, proxy_cert_.key_pem,
                      pki_.ca().cert_pem, 0, false});
  auto c = httpclient::New(ProxiedOptions(TLSCfg(proxy.address()), "tls_ds"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto res = (*c)->Get(Context::Background(), target_.URL() + "/");
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(*(*res)->ReadBody(), "via proxy");
  EXPECT_EQ(proxy.targets().size(), 1u);

  // The proxy's certificate must match the configured server name.
  config::ClientCfg wrong = TLSCfg(proxy.address());
  wrong.ServerName = "other.local";
  auto c2 = httpclient::New(ProxiedOptions(wrong, "tls_wrong_ds"));
  // Creating the client still succeeds, because the name can be compared with the certificate only
  // during the handshake, when the first request dials.
  ASSERT_TRUE(c2.ok());
  auto bad = (*c2)->Get(Context::Background(), target_.URL() + "/");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(backend::IsDownstreamError(bad.error()));
  EXPECT_NE(Metrics().find(R"(code="dial_error",datasource="tls_wrong_ds")"), std::string::npos)
      << Metrics();
}

TEST_F(ProxyTest, DialCodes) {
  // A proxy port where nothing listens.
  testing::LocalServer closed;
  // Starting and stopping a server yields a port that was just released, so a connection to it is
  // refused.
  int port = closed.Start();
  closed.Stop();
  // Empty credentials pair with the Auth.reset() in the loop. This proxy stalls; the next two
  // answer with reply codes 4 and 9.
  Socks5Server stalled({"", "", "", "", "", 0, true});
  Socks5Server unreachable({"", "", "", "", "", 4, false});
  // SOCKS5 assigns replies 0 to 8, so 9 checks that an unassigned code is reported as its own
  // number.
  Socks5Server unknown({"", "", "", "", "", 9, false});
  struct Case {
    std::string ds, address, code;
    // Whether the error must carry a TimeoutPayload, which is expected of the stalled proxy alone.
    // A refused TCP connection to the proxy shares code "5" with the SOCKS reply for a refused
    // connection.
    bool timeout;
  } cases[] = {
      {"refused_ds", "127.0.0.1:" + std::to_string(port), "5", false},
      {"stalled_ds", stalled.address(), "io_timeout_error", true},
      {"unreachable_ds", unreachable.address(), "4", false},
      {"unknown_ds", unknown.address(), "9", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ds);
    config::ClientCfg cfg;
    cfg.ProxyAddress = tc.address;
    cfg.AllowInsecure = true;
    httpclient::Options o = ProxiedOptions(cfg, tc.ds);
    o.ProxyOptions->Auth.reset();
    auto c = httpclient::New(o);
    ASSERT_TRUE(c.ok());
    auto res = (*c)->Get(Context::Background(), target_.URL() + "/");
    ASSERT_FALSE(res.ok());
    const backend::ErrorSource* src = backend::SourceOf(res.error());
    // A null source means the error was never classified; the assertion also guards the
    // dereference below.
    ASSERT_NE(src, nullptr) << res.error().Text();
    EXPECT_EQ(src->String(), "downstream");
    EXPECT_EQ(As<TimeoutPayload>(res.error()) != nullptr, tc.timeout) << res.error().Text();
    EXPECT_NE(Metrics().find("code=\"" + tc.code + "\",datasource=\"" + tc.ds + "\""),
              std::string::npos)
        << res.error().Text() << "\n" << Metrics();
  }
}

TEST_F(ProxyTest, CancelledContextIsNotDialed) {
  config::ClientCfg cfg;
  cfg.ProxyAddress = "127.0.0.1:1";
  cfg.AllowInsecure = true;
  Options p;
  p.Enabled = true;
  p.ClientCfg = cfg;
  // Creating the dialer makes no connection, so the address need not answer. The result of New(p)
  // is a temporary gone after this statement, so the dialer has to work without it.
  auto dialer = New(p)->NewSecureSocksProxyContextDialer();
  ASSERT_TRUE(dialer.ok());
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelling before the call means the dialer must return the context's own error, not a network
  // error from trying the address.
  cancel();
  auto fd = (*dialer)(ctx, "tcp", "example:80");
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(Is(fd.error(), ContextCanceled()));
}

TEST_F(ProxyTest, ConfigurationErrors) {
  std::string dir = ::testing::TempDir();
  std::string bad_file = dir + "/bad_ca.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a case reads it.
  std::ofstream(bad_file) << "not a certificate";
  struct Case {
    const char* name;
    // Spoils one aspect of the valid TLSCfg, so the expected message can be traced to that change.
    std::function<void(config::ClientCfg&)> edit;
    std::string want;
  } cases[] = {
      {"no roots", [](config::ClientCfg& c) { c.RootCAsVals.clear(); },
       "instantiating tls dialer: one or more root ca are required"},
      {"key block as root", [&](config::ClientCfg& c) { c.RootCAsVals = {client_.key_pem}; },
       "instantiating tls dialer: root ca is invalid"},
      {"undecodable root",
       [](config::ClientCfg& c) {
         // The PEM framing is well formed, so this passes the block check that rejects the client
         // key and fails when the certificate is added to the pool.
         c.RootCAsVals = {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
       },
       "instantiating tls dialer: failed to append CA certificate to pool"},
      {"root file", [&](config::ClientCfg& c) { c.RootCAsVals.clear(); c.RootCAs = {bad_file}; },
       "instantiating tls dialer: failed to append CA certificate " + bad_file},
      {"bad client key", [](config::ClientCfg& c) { c.ClientKeyVal = "junk"; },
       "instantiating tls dialer: tls: failed to find any PEM data in key input"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::ClientCfg cfg = TLSCfg("127.0.0.1:1");
    tc.edit(cfg);
    Options p;
    p.Enabled = true;
    p.ClientCfg = cfg;
    auto dialer = New(p)->NewSecureSocksProxyContextDialer();
    // The configuration is checked while the dialer is built, before any connection to the address
    // is tried.
    ASSERT_FALSE(dialer.ok());
    EXPECT_EQ(dialer.error().Text(), tc.want);
    // Building a client fails the same way.
    httpclient::Options o;
    o.ProxyOptions = p;
    auto c = httpclient::New(o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), tc.want);
  }
  // Removed only after the loop, since the "root file" case reads it there.
  std::remove(bad_file.c_str());

  // The process-wide default transport is never reconfigured.
  Options p;
  p.Enabled = true;
  p.ClientCfg = config::ClientCfg{};
  // Insecure mode needs no certificates, so the refusal below cannot come from the TLS checks
  // tested above.
  p.ClientCfg->AllowInsecure = true;
  Error err = New(p)->ConfigureSecureSocksHTTPProxy(*httpclient::DefaultTransport());
  ASSERT_TRUE(err);
  // A dialer left on this shared transport would send unrelated requests in the process through
  // the proxy.
  EXPECT_FALSE(httpclient::DefaultTransport()->DialContext);
}

TEST(ProxyClient, Enabled) {
  EXPECT_FALSE(New(std::nullopt)->SecureSocksProxyEnabled());
  Options p;
  // Setting a configuration, even an empty one, keeps the environment from being consulted, so the
  // result depends on Enabled alone.
  p.ClientCfg = config::ClientCfg{};
  EXPECT_FALSE(New(p)->SecureSocksProxyEnabled());
  p.Enabled = true;
  EXPECT_TRUE(New(p)->SecureSocksProxyEnabled());
}

TEST(ProxyClient, ConfigFromEnvironment) {
  std::string dir = ::testing::TempDir();
  std::string cert = dir + "/c.pem", key = dir + "/k.pem", ca1 = dir + "/ca1.pem",
              ca2 = dir + "/ca2.pem";
  // Each file's content names its own path, so a swapped certificate and key or reordered roots
  // would show up in the comparisons.
  for (const auto& f : {cert, key, ca1, ca2}) std::ofstream(f) << "PEM of " << f;
  struct Case {
    const char* name;
    // Names are given without the common prefix. A missing SERVER_ENABLED does not disable the
    // proxy, but "yes" does, as it is not accepted as a boolean.
    std::map<std::string, std::string> env;
    // Whether a configuration is expected at all. An incomplete secure setup or an unreadable root
    // file gives none, not a partly filled one.
    bool some;
    bool insecure;
  } cases[] = {
      {"nothing", {}, false, false},
      {"disabled", {{"SERVER_ENABLED", "false"}, {"PROXY_ADDRESS", "p:1"}, {"ALLOW_INSECURE", "true"}}, false, false},
      {"enabled not boolean", {{"SERVER_ENABLED", "yes"}, {"PROXY_ADDRESS", "p:1"}, {"ALLOW_INSECURE", "true"}}, false, false},
      {"insecure", {{"PROXY_ADDRESS", "p:1"}, {"ALLOW_INSECURE", "true"}}, true, true},
      {"missing server name", {{"PROXY_ADDRESS", "p:1"}, {"CLIENT_CERT", cert}, {"CLIENT_KEY", key}, {"ROOT_CA_CERT", ca1}}, false, false},
      {"complete", {{"SERVER_ENABLED", "true"}, {"PROXY_ADDRESS", "p:1"}, {"CLIENT_CERT", cert}, {"CLIENT_KEY", key}, {"ROOT_CA_CERT", ca1 + " " + ca2}, {"SERVER_NAME", "s"}}, true, false},
      {"unreadable root", {{"PROXY_ADDRESS", "p:1"}, {"CLIENT_CERT", cert}, {"CLIENT_KEY", key}, {"ROOT_CA_CERT", dir + "/missing.pem"}, {"SERVER_NAME", "s"}}, false, false},
  };
  // Has to list every variable the cases set, or a value would leak into later cases.
  const char* keys[] = {"SERVER_ENABLED", "PROXY_ADDRESS", "ALLOW_INSECURE", "CLIENT_CERT",
                        "CLIENT_KEY", "ROOT_CA_CERT", "SERVER_NAME"};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears what the previous case set. Without this, SERVER_ENABLED="yes" from "enabled not
    // boolean" would still be there for "insecure" and turn it off.
    for (const char* k : keys) unsetenv((std::string("TV_SECURE_SOCKS_DATASOURCE_PROXY_") + k).c_str());
    for (const auto& [k, v] : tc.env) {
      setenv(("TV_SECURE_SOCKS_DATASOURCE_PROXY_" + k).c_str(), v.c_str(), 1);
    }
    auto cfg = ClientCfgFromEnv();
    ASSERT_EQ(cfg.has_value(), tc.some);
    if (!cfg) continue;
    EXPECT_EQ(cfg->ProxyAddress, "p:1");
    EXPECT_EQ(cfg->AllowInsecure, tc.insecure);
    if (!tc.insecure) {
      EXPECT_EQ(cfg->ClientCertVal, "PEM of " + cert);
      EXPECT_EQ(cfg->ClientKeyVal, "PEM of " + key);
      // ROOT_CA_CERT holds several paths separated by a space; each file is read and the order is
      // kept.
      EXPECT_EQ(cfg->RootCAsVals, (std::vector<std::string>{"PEM of " + ca1, "PEM of " + ca2}));
      EXPECT_EQ(cfg->ServerName, "s");
    }
  }
  for (const char* k : keys) unsetenv((std::string("TV_SECURE_SOCKS_DATASOURCE_PROXY_") + k).c_str());

  // Options without a client configuration take the environment's.
  setenv("TV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "p:1", 1);
  setenv("TV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "true", 1);
  // ClientCfg stays unset here, which is what makes New fall back to the two variables above.
  Options p;
  p.Enabled = true;
  EXPECT_TRUE(New(p)->SecureSocksProxyEnabled());
  for (const char* k : keys) unsetenv((std::string("TV_SECURE_SOCKS_DATASOURCE_PROXY_") + k).c_str());
}

TEST(ProxyClient, DialErrorCodes) {
  auto op = [](const std::string& text) {
    // The payload marks the error as a network operation, whose text then selects the code. The
    // last case has no payload and gets "dial_error".
    return Error::New(text).WithPayload(httpclient::NetOpErrorPayload{"dial", "tcp", "a:1"});
  };
  struct Case {
    Error err;
    // Known phrases map to SOCKS reply numbers, such as "TTL expired" to 6. For an unknown code,
    // the number at the end of the text is used, so "unknown code: 42" gives "42".
    std::string code;
  } cases[] = {
      {Error(), "0"},
      {op("socks connect tcp a->b: unknown error general SOCKS server failure"), "1"},
      {op("socks connect tcp a->b: unknown error connection not allowed by ruleset"), "2"},
      {op("x: network unreachable"), "3"},
      {op("x: TTL expired"), "6"},
      {op("x: command not supported"), "7"},
      {op("x: address type not supported"), "8"},
      {op("read tcp a: EOF"), "eof_error"},
      {op("dial tcp a: i/o timeout"), "io_timeout_error"},
      {op("x: context canceled"), "context_canceled_error"},
      {op("dial tcp a: operation was canceled"), "context_canceled_error"},
      {op("x: unknown error unknown code: 42"), "42"},
      {op("something else"), "socks_unknown_error"},
      {Error::New("tls: bad certificate"), "dial_error"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DialErrorCode(tc.err), tc.code) << tc.err.Text();
}

// Reads up to n bytes from fd within a second: the bytes, "<eof>", "<error>" or "<nothing>".
std::string ReadSoon(int fd, size_t n) {
  pollfd p{fd, POLLIN, 0};
  // Covers both a timeout, where poll returns 0, and a failed poll, which returns -1.
  if (poll(&p, 1, 1000) != 1) return "<nothing>";
  std::string buf(n, '\0');
  ssize_t got = recv(fd, buf.data(), n, 0);
  if (got == 0) return "<eof>";
  if (got < 0) return "<error>";
  // recv may deliver fewer than n bytes, so the buffer is cut to what arrived.
  buf.resize(static_cast<size_t>(got));
  return buf;
}

// The TLS tunnel's local end is a loopback pair; a local process that connects to the pair's
// listening port before the dialer does must not be handed the tunnel.
TEST(LoopbackPairTest, ARivalThatConnectsFirstIsRefused) {
  // Stays -1 if the callback never runs or socket() fails, which the ASSERT_GE below detects.
  int rival = -1;
  // The callback receives the listening port before the dialer's end connects, which lets the test
  // put a rival in first.
  auto pair = internal::LoopbackPair(
      std::chrono::steady_clock::now() + std::chrono::seconds(5), [&](uint16_t port) {
        rival = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // Completes in the kernel: the rival sits first in the accept queue.
        ASSERT_EQ(connect(rival, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      });
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  // An ASSERT inside the lambda leaves only the lambda, so the test body checks the socket itself.
  ASSERT_GE(rival, 0);
  // The two ends talk to each other, both ways.
  ASSERT_EQ(send(pair->dialer, "ping", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(ReadSoon(pair->relay, 4), "ping");
  ASSERT_EQ(send(pair->relay, "pong", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(ReadSoon(pair->dialer, 4), "pong");
  // The rival's connection was closed unused.
  std::string rival_reads = ReadSoon(rival, 4);
  // A closed connection may be seen as end of file or as a reset, so both count. "<nothing>" would
  // mean the rival's connection is still open.
  EXPECT_TRUE(rival_reads == "<eof>" || rival_reads == "<error>") << rival_reads;
  close(rival);
  // Both ends are plain descriptors that the caller owns and must close.
  close(pair->dialer);
  close(pair->relay);
}

TEST(LoopbackPairTest, WithoutRivalsThePairIsConnected) {
  // The callback is optional; without it the pair is built with no interference.
  auto pair = internal::LoopbackPair(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  ASSERT_EQ(send(pair->relay, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(ReadSoon(pair->dialer, 1), "x");
  close(pair->dialer);
  close(pair->relay);
}

}  // namespace
}  // namespace tv::proxy
