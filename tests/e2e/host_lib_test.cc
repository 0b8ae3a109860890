// The plugin-host library on its own: handshake parsing, the host's certificate, request building,
// frame tables, and process control against a stand-in plugin.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "absl/strings/escaping.h"
#include "describe.h"
#include "frame_table.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "requests.h"
#include "tests/test_paths.h"

namespace tv::host {
namespace {

using ::testing::HasSubstr;

// Tests a plugin-host library at three levels: functions that turn text into structures and back,
// control of child processes, and the command-line tool. The parsing tests pair accepted input
// with tables of bad input and compare a fragment of the error text, so changing the wording of a
// message can break them. For the process tests, Sh makes a shell script act as a plugin that
// fails at a chosen step, while Stub names an executable that completes the handshake and serves.
// PemToDer and UnpaddedBase64 together produce the certificate part of a handshake line.
std::string PemToDer(const std::string& pem) {
  // The BIO reads from the string's memory without copying it, so it is freed only after the
  // certificate has been parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself and returns its length.
  // The bytes are copied out before OPENSSL_free releases it.
  int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Gives the form a handshake line uses: the standard alphabet without trailing '='. The single
// byte "a" encodes to "YQ==" and comes out as "YQ".
std::string UnpaddedBase64(const std::string& bytes) {
  std::string b64 = absl::Base64Escape(bytes);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  // popen captures standard output alone. If it fails, the empty result makes the callers'
  // substring checks fail.
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(HandshakeTest, ParsesAndRejects) {
  // The six parts are core version, application version, network, address, protocol and
  // certificate. The bar after grpc opens an empty sixth part, which means no certificate, and the
  // line ending is dropped.
  auto h = ParseHandshake("1|2|unix|/tmp/plugin123|grpc|\n");
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(h->address, "/tmp/plugin123");
  EXPECT_TRUE(h->server_cert_pem.empty());
  EXPECT_FALSE(h->multiplex);

  // The optional seventh part switches multiplexing on. The line may also end in CR LF.
  auto m = ParseHandshake("1|2|unix|/tmp/p|grpc||true\r\n");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_TRUE(m->multiplex);

  // The lines break one part after another, and the error has to name that part.
  // "1|2|unix|/tmp/p|grpc" lacks the last bar and so has five parts. "!!!" fails in the Base64
  // decoder, whereas "AAAA" decodes to three zero bytes and fails only as a certificate.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"", "want 6 or 7 parts"},
      {"1|2|unix|/tmp/p|grpc", "want 6 or 7 parts"},
      {"2|2|unix|/tmp/p|grpc|", "core protocol version \"2\""},
      {"1|1|unix|/tmp/p|grpc|", "application protocol version \"1\""},
      {"1|x|unix|/tmp/p|grpc|", "application protocol version \"x\""},
      {"1|2|tcp|127.0.0.1:1234|grpc|", "unsupported network \"tcp\""},
      {"1|2|unix||grpc|", "empty socket address"},
      {"1|2|unix|/tmp/p|netrpc|", "unsupported protocol \"netrpc\""},
      {"1|2|unix|/tmp/p|grpc||false", "multiplex flag \"false\""},
      {"1|2|unix|/tmp/p|grpc|!!!", "not unpadded standard Base64"},
      {"1|2|unix|/tmp/p|grpc|AAAA", "not a DER certificate"},
  };
  for (const auto& c : cases) {
    auto r = ParseHandshake(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error)) << c.line;
  }
}

TEST(HandshakeTest, CertificateRoundTripAndPaddingRejected) {
  auto kp = GenerateSelfSigned();
  ASSERT_TRUE(kp.ok()) << kp.error().Text();
  std::string der = PemToDer(kp->cert_pem);
  ASSERT_FALSE(der.empty());
  std::string b64 = UnpaddedBase64(der);
  auto h = ParseHandshake("1|2|unix|/tmp/p|grpc|" + b64);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  // The handshake carries DER, so equal PEM text shows that the conversion there and back loses
  // nothing.
  EXPECT_EQ(h->server_cert_pem, kp->cert_pem);
  EXPECT_EQ(h->cert_base64, b64);
  // The padded form is not what a plugin sends.
  std::string padded = absl::Base64Escape(der);
  // Padding exists only when the DER length is not a multiple of three: 700 bytes would end in
  // "==", 699 in none. Without padding there is nothing to refuse, so the check is skipped.
  if (padded.back() == '=') {
    EXPECT_FALSE(ParseHandshake("1|2|unix|/tmp/p|grpc|" + padded).ok());
  }
}

// Lets the openssl command judge the certificate, independently of the library code that made it.
TEST(HandshakeTest, HostCertificateAsOpensslSeesIt) {
  auto kp = GenerateSelfSigned();
  ASSERT_TRUE(kp.ok()) << kp.error().Text();
  // This must be a writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/hostcertXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kp->cert_pem.data(), kp->cert_pem.size()),
            static_cast<ssize_t>(kp->cert_pem.size()));
  close(fd);
  std::string text = Shell(std::string("openssl x509 -noout -text -in ") + path);
  // A self-signed certificate is its own issuer, so the same file serves as CA file and as the
  // certificate to check. The purpose option also requires that it may be used by a TLS client.
  std::string verify =
      Shell(std::string("openssl verify -purpose sslclient -CAfile ") + path + " " + path);
  // Shell returns only after the command has ended, so the file can go before the checks, and a
  // failed check leaves nothing behind.
  unlink(path);
  EXPECT_THAT(text, HasSubstr("CN = localhost"));
  EXPECT_THAT(text, HasSubstr("DNS:localhost"));
  EXPECT_THAT(text, HasSubstr("TLS Web Client Authentication"));
  EXPECT_THAT(verify, HasSubstr(": OK"));
  // The key belongs to the certificate.
  EXPECT_THAT(kp->key_pem, HasSubstr("PRIVATE KEY"));
}

TEST(RequestsTest, ContextFromSettingsFile) {
  // The input also holds two oddities that must be accepted: "ORGID" still sets the organisation
  // id, so case does not matter there, and the key "unknown" is ignored.
  auto opts = ContextOptionsFromJSON(R"({
    "pluginId": "p", "ORGID": 3,
    "dataSource": {"id": 7, "uid": "u1", "name": "N", "url": "http://x",
                   "jsonData": {"defaultRegion": "eu-west-1", "catalog": "c"},
                   "decryptedSecureJsonData": {"secretKey": "s"}, "lastUpdatedMS": 1234},
    "tavolinConfig": {"concurrent_query_count": "5"},
    "user": {"login": "admin", "role": "Admin"},
    "unknown": [1, 2]
  })");
  ASSERT_TRUE(opts.ok()) << opts.error().Text();
  pluginv2::PluginContext pc = BuildPluginContext(*opts);
  EXPECT_EQ(pc.pluginid(), "p");
  EXPECT_EQ(pc.orgid(), 3);
  const auto& ds = pc.datasourceinstancesettings();
  EXPECT_EQ(ds.id(), 7);
  EXPECT_EQ(ds.uid(), "u1");
  EXPECT_EQ(ds.url(), "http://x");
  // An object is handed on as compact JSON text, with its members in the order they were written.
  EXPECT_EQ(ds.jsondata(), R"({"defaultRegion":"eu-west-1","catalog":"c"})");
  EXPECT_EQ(ds.decryptedsecurejsondata().at("secretKey"), "s");
  EXPECT_EQ(ds.lastupdatedms(), 1234);
  EXPECT_EQ(pc.tavolinconfig().at("concurrent_query_count"), "5");
  EXPECT_EQ(pc.user().login(), "admin");
  EXPECT_EQ(pc.user().role(), "Admin");

  // jsonData may also be a string that holds JSON, whose content is then used directly.
  // dataSourceInstanceSettings is accepted as another name for dataSource.
  auto str = ContextOptionsFromJSON(R"({"dataSourceInstanceSettings": {"jsonData": "{\"a\":1}"}})");
  ASSERT_TRUE(str.ok()) << str.error().Text();
  EXPECT_EQ(BuildPluginContext(*str).datasourceinstancesettings().jsondata(), R"({"a":1})");
  // Without a user in the settings the message field stays unset, which differs from a user with
  // empty fields.
  EXPECT_FALSE(BuildPluginContext(*str).has_user());

  // A wrong type is an error that names the key, with its parent for map entries such as
  // tavolinConfig.k. Values are not converted: the number 1 is refused where a string is wanted.
  struct Case {
    const char* json;
    const char* error;
  } bad[] = {
      {"[1]", "want a JSON object"},
      {"{", "not valid JSON"},
      {R"({"dataSource": {"id": "seven"}})", "\"id\": want an integer, got string"},
      {R"({"dataSource": {"jsonData": 5}})", "\"jsonData\": want an object or a string"},
      {R"({"tavolinConfig": {"k": 1}})", "\"tavolinConfig.k\": want a string"},
      {R"({"user": {"login": false}})", "\"login\": want a string"},
  };
  for (const auto& c : bad) {
    auto r = ContextOptionsFromJSON(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error)) << c.json;
  }
}

// Secrets written as a provisioning file holds them are taken as the host takes them once
// decrypted, never dropped; written both ways they are refused. A data source in the form of the
// host's API is the data source.
TEST(RequestsTest, SecretsOfEachForm) {
  // The last entry has no dataSource wrapper, so the top-level object is read as the data source
  // itself. It names no uid and gets the default "athena".
  struct Case {
    const char* json;
    const char* uid;
  } good[] = {
      {R"({"dataSource": {"uid": "d", "decryptedSecureJsonData": {"accessKey": "A"}}})", "d"},
      {R"({"dataSource": {"uid": "s", "secureJsonData": {"accessKey": "A"}}})", "s"},
      {R"({"jsonData": {"authType": "keys"}, "secureJsonData": {"accessKey": "A"}})", "athena"},
  };
  for (const auto& c : good) {
    auto r = ContextOptionsFromJSON(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().Text();
    pluginv2::PluginContext pc = BuildPluginContext(*r);
    ASSERT_TRUE(pc.has_datasourceinstancesettings()) << c.json;
    EXPECT_EQ(pc.datasourceinstancesettings().uid(), c.uid);
    EXPECT_EQ(pc.datasourceinstancesettings().decryptedsecurejsondata().at("accessKey"), "A")
        << c.json;
  }
  // A top-level jsonData is enough to have the object read as a data source; secrets are not
  // required for that.
  auto api_form = ContextOptionsFromJSON(R"({"jsonData": {"authType": "keys"}})");
  ASSERT_TRUE(api_form.ok());
  EXPECT_EQ(BuildPluginContext(*api_form).datasourceinstancesettings().jsondata(),
            R"({"authType":"keys"})");

  // The two maps hold different keys, a and b, and are still refused: neither merged nor ranked.
  auto both = ContextOptionsFromJSON(
      R"({"dataSource": {"secureJsonData": {"a": "1"}, "decryptedSecureJsonData": {"b": "2"}}})");
  ASSERT_FALSE(both.ok());
  EXPECT_THAT(both.error().Text(), HasSubstr("under \"decryptedSecureJsonData\""));
  auto typed = ContextOptionsFromJSON(R"({"dataSource": {"secureJsonData": {"a": 1}}})");
  ASSERT_FALSE(typed.ok());
  EXPECT_THAT(typed.error().Text(), HasSubstr("\"secureJsonData.a\": want a string"));
}

TEST(RequestsTest, ExampleSettingsFileReads) {
  // Reads the example from the source tree, so a change to the parser or to the file that sets
  // them at odds shows up here.
  std::ifstream in(tv::testpaths::Source("tools/host/examples/settings.json"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto opts = ContextOptionsFromJSON(text);
  ASSERT_TRUE(opts.ok()) << opts.error().Text();
  ASSERT_TRUE(opts->data_source.has_value());
  EXPECT_THAT(opts->data_source->json_data, HasSubstr("\"defaultRegion\":\"us-east-1\""));
}

TEST(RequestsTest, QueriesAndResourceCalls) {
  const int64_t now = 1700000000000;
  // Index 1 yields the default refId "B", the second letter. With nothing else given, the interval
  // and the point limit become 1000 and the range is the hour before now, 3600000 ms.
  auto q = QueryFromJSON(R"({"rawSql": "SELECT 1"})", 1, now);
  ASSERT_TRUE(q.ok()) << q.error().Text();
  EXPECT_EQ(q->refid(), "B");
  EXPECT_EQ(q->intervalms(), 1000);
  EXPECT_EQ(q->maxdatapoints(), 1000);
  EXPECT_EQ(q->timerange().fromepochms(), now - 3600000);
  EXPECT_EQ(q->timerange().toepochms(), now);
  // The query text is passed on byte for byte, spaces included, unlike jsonData, which is
  // compacted.
  EXPECT_EQ(q->json(), R"({"rawSql": "SELECT 1"})");

  // Values in the query win over the defaults: index 0 would give "A", but "X" is kept. A range
  // end may be relative or a number of milliseconds: "now-6h" resolves to 1700000000000 - 21600000
  // = 1699978400000.
  auto full = QueryFromJSON(
      R"({"refId": "X", "intervalMs": 60000, "maxDataPoints": 10, "queryType": "t",
          "timeRange": {"from": "now-6h", "to": 1700000001000}})",
      0, now);
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ(full->refid(), "X");
  EXPECT_EQ(full->intervalms(), 60000);
  EXPECT_EQ(full->maxdatapoints(), 10);
  EXPECT_EQ(full->querytype(), "t");
  EXPECT_EQ(full->timerange().fromepochms(), now - 6 * 3600000);
  EXPECT_EQ(full->timerange().toepochms(), 1700000001000);

  auto bad = QueryFromJSON(R"({"timeRange": {"from": "yesterday"}})", 0, now);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr("\"yesterday\""));
  EXPECT_FALSE(QueryFromJSON("SELECT 1", 0, now).ok());

  pluginv2::PluginContext pc;
  pc.set_pluginid("p");
  auto req = BuildQueryDataRequest(pc, {*q, *full}, pluginv2::JSON);
  EXPECT_EQ(req.queries_size(), 2);
  EXPECT_EQ(req.format(), pluginv2::JSON);
  EXPECT_EQ(req.plugincontext().pluginid(), "p");

  // The path loses its query string, while the URL keeps it and gains a leading slash.
  auto rr = BuildCallResourceRequest(pc, "GET", "regions?x=1", "");
  EXPECT_EQ(rr.path(), "regions");
  EXPECT_EQ(rr.url(), "/regions?x=1");
  EXPECT_EQ(rr.method(), "GET");
}

TEST(FrameTableTest, PrintsFieldsValuesAndSpecialNumbers) {
  // A frame as the plugin writes it in the JSON frame format: NaN and Inf listed as entities,
  // sub-millisecond time parts listed as nanos.
  auto t = FrameJSONToTable(R"({
    "schema": {"name": "A", "refId": "B", "meta": {"executedQueryString": "SELECT 1"},
               "fields": [{"name": "time", "type": "time", "typeInfo": {"frame": "time.Time"}},
                          {"name": "x", "type": "number", "typeInfo": {"frame": "float64"},
                           "labels": {"host": "a"}},
                          {"name": "s", "type": "string",
                           "typeInfo": {"frame": "string", "nullable": true}}]},
    "data": {"values": [[1, 0, 2], [1, null, null], ["a", null, "ccc"]],
             "entities": [null, {"NaN": [1], "Inf": [2]}, null],
             "nanos": [[500000, 0, 0], null, null]}})");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // The comparison is exact, so it also covers the padding: a column is as wide as its longest
  // cell or heading. The fraction of a second loses its trailing zeros and disappears when it is
  // zero.
  EXPECT_EQ(*t,
            "frame \"A\" refId=B\n"
            "meta: {\"executedQueryString\":\"SELECT 1\"}\n"
            "| time (time)               | x (number) {\"host\":\"a\"} | s (string) |\n"
            "| ------------------------- | ----------------------- | ---------- |\n"
            "| 1970-01-01T00:00:00.0015Z | 1                       | a          |\n"
            "| 1970-01-01T00:00:00Z      | NaN                     | null       |\n"
            "| 1970-01-01T00:00:00.002Z  | +Inf                    | ccc        |\n"
            "(3 rows)\n");

  // With no fields there is no table to draw, and with no name or refId the heading is the bare
  // word.
  auto empty = FrameJSONToTable(R"({"schema": {"fields": []}, "data": {"values": []}})");
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(*empty, "frame\n(0 rows)\n");

  // In order: empty text, an array at the top, fields that are not an array, a column that is not
  // an array, and fewer columns than fields.
  for (const char* bad : {"", "[]", R"({"schema": {"fields": 1}})",
                          R"({"schema": {"fields": [{"name": "a"}]}, "data": {"values": [1]}})",
                          R"({"schema": {"fields": [{"name": "a"}]}, "data": {"values": []}})"}) {
    EXPECT_FALSE(FrameJSONToTable(bad).ok()) << bad;
  }
}

// The metadata one item a line, each statistic in its unit; floats in the table with at most the
// digits asked for, integers whole.
TEST(FrameTableTest, ReadableMetaAndDigits) {
  const char* frame = R"({
    "schema": {"refId": "A",
      "meta": {"typeVersion": [0, 0], "executedQueryString": "SELECT 1",
        "custom": {"queryID": "q-1", "status": "finished", "extra": [1]},
        "stats": [{"displayName": "Data scanned", "unit": "bytes", "value": 10485760},
                  {"displayName": "Queue time", "unit": "ms", "value": 0},
                  {"displayName": "Engine time", "unit": "ms", "value": 352},
                  {"displayName": "Total time", "unit": "ms", "value": 1523},
                  {"displayName": "Result reused", "unit": "bool_yes_no", "value": 0},
                  {"displayName": "Estimated cost", "unit": "currencyUSD",
                   "value": 4.76837158203125e-05}],
        "notices": [{"severity": "warning", "text": "read through pages"}]},
      "fields": [{"name": "n", "type": "number", "typeInfo": {"frame": "int64"}},
                 {"name": "x", "type": "number", "typeInfo": {"frame": "float64",
                                                               "nullable": true}}]},
    "data": {"values": [[1234567890123], [4.76837158203125e-05, null]]}})";
  // The digit limit applies to the float column, where 4.76837158203125e-05 becomes 4.76837e-05.
  // The integer column keeps its 13 digits.
  TableOptions readable;
  readable.readable_meta = true;
  readable.digits = 6;
  auto t = FrameJSONToTable(frame, readable);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // The unit selects the format: 10485760 bytes becomes 10.5 MB with decimal prefixes, 352 ms
  // stays in ms while 1523 ms becomes 1.52 s, and a yes/no value of 0 reads "no". The custom
  // member without a label of its own appears as "custom extra", and typeVersion is left out.
  // Column n has one value and x has two, so the row count follows the longer column, and the
  // missing cell is blank where a real null prints "null".
  EXPECT_EQ(*t,
            "frame refId=A\n"
            "  executed query: SELECT 1\n"
            "  query ID: q-1\n"
            "  status: finished\n"
            "  Data scanned: 10.5 MB\n"
            "  Queue time: 0 ms\n"
            "  Engine time: 352 ms\n"
            "  Total time: 1.52 s\n"
            "  Result reused: no\n"
            "  Estimated cost: $0.00004768\n"
            "  warning: read through pages\n"
            "  custom extra: [1]\n"
            "| n (number)    | x (number)  |\n"
            "| ------------- | ----------- |\n"
            "| 1234567890123 | 4.76837e-05 |\n"
            "|               | null        |\n"
            "(2 rows)\n");
  // The JSON form: the metadata as sent, every number in full.
  auto raw = FrameJSONToTable(frame);
  ASSERT_TRUE(raw.ok());
  EXPECT_THAT(*raw, HasSubstr("meta: {\"typeVersion\":[0,0],\"executedQueryString\""));
  EXPECT_THAT(*raw, HasSubstr("| 4.76837158203125e-05 |"));

  // Digits are counted after rounding: 9.99996 to four digits becomes 10.00, not 10.000. The
  // integer part is kept whole even when it is longer than asked, so 1523 to three digits stays
  // 1523. Small values are written without an exponent, and trailing zeros are kept, as in -0.50.
  struct Digits {
    double v;
    int digits;
    const char* want;
  } digits[] = {{4.76837158203125e-05, 4, "0.00004768"},
                {9.99996, 4, "10.00"},
                {1523.0, 3, "1523"},
                {0, 4, "0"},
                {-0.5, 2, "-0.50"}};
  for (const auto& d : digits) EXPECT_EQ(SignificantDigits(d.v, d.digits), d.want) << d.v;
}

TEST(DescribeTest, StatusText) {
  grpc::Status st(grpc::StatusCode::RESOURCE_EXHAUSTED, "too big");
  EXPECT_EQ(DescribeStatus(st), "rpc error: code = RESOURCE_EXHAUSTED desc = too big");
  // A status that carries no details names no error source, and the answer is then empty.
  EXPECT_EQ(ErrorSourceOf(st), "");
}

// Makes a shell script act as the plugin, so a test can choose what is printed at start and how
// the process ends.
ProcessOptions Sh(const std::string& script) {
  ProcessOptions o;
  o.executable = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

TEST(ProcessTest, RunPassesHostEnvironment) {
  // The form ${REMOVED-unset} prints "unset" only when the variable is absent; an empty value
  // would print nothing. That tells removal apart from blanking.
  ProcessOptions o = Sh(
      "echo \"$tavolin_plugin_type|$PLUGIN_PROTOCOL_VERSIONS|$EXTRA|${REMOVED-unset}\"; "
      "echo oops >&2; exit 3");
  // The list is handed to the child as it stands, including the entry that is not a number.
  o.protocol_versions = "1,x,2";
  // Set in this process so that the nullopt entry below has something to remove from the inherited
  // environment.
  setenv("REMOVED", "present", 1);
  o.env = {{"EXTRA", "e"}, {"REMOVED", std::nullopt}};
  auto r = tv::host::Run(o);
  unsetenv("REMOVED");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "datasource|1,x,2|e|unset\n");
  EXPECT_EQ(r->stderr_text, "oops\n");

  // Entries in env are applied over the library's own variables too, so a test can start a plugin
  // without the variable that marks the host.
  ProcessOptions no_cookie = Sh("echo \"[${tavolin_plugin_type-none}]\"");
  no_cookie.env = {{"tavolin_plugin_type", std::nullopt}};
  auto nc = tv::host::Run(no_cookie);
  ASSERT_TRUE(nc.ok());
  EXPECT_EQ(nc->stdout_text, "[none]\n");

  // The shell kills itself here. Death by a signal is reported the way shells do it, as 128 plus
  // the signal number, so signal 9 gives 137.
  auto killed = tv::host::Run(Sh("kill -9 $$"));
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->exit_code, 128 + 9);

  // Running out of time makes Run fail; it yields no result with an exit code.
  auto slow = tv::host::Run(Sh("sleep 30"), Millis(200));
  ASSERT_FALSE(slow.ok());
  EXPECT_THAT(slow.error().Text(), HasSubstr("did not exit within 200ms"));

  // A program that cannot be executed is likewise an error with the system's message, so callers
  // can tell it from a program that ran and failed.
  ProcessOptions missing;
  missing.executable = "/nonexistent/plugin";
  auto m = tv::host::Run(missing);
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().Text(), HasSubstr("No such file"));
}

TEST(ProcessTest, StartFailuresNameTheStep) {
  // The scripts fail at different steps: the first prints a line that is no handshake, the second
  // ends without printing one, and the third prints a valid line for a socket that does not exist.
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"echo 'not a plugin'", "unrecognized handshake line \"not a plugin\""},
      {"echo starting >&2; exit 1", "exited before the handshake with exit code 1"},
      {"echo '1|2|unix|/nonexistent/dir/sock|grpc|'; sleep 30", "connecting to the plugin"},
  };
  for (const auto& c : cases) {
    ProcessOptions o = Sh(c.script);
    // Matters for the third script, where nothing listens at the announced path and Start gives up
    // after this time.
    o.connect_timeout = Millis(300);
    auto p = PluginProcess::Start(o);
    ASSERT_FALSE(p.ok()) << c.script;
    EXPECT_THAT(p.error().Text(), HasSubstr(c.error)) << c.script;
  }
  // What the plugin wrote to standard error is quoted in the message, since it often holds the
  // actual cause.
  auto exited = PluginProcess::Start(Sh("echo starting >&2; exit 1"));
  EXPECT_THAT(exited.error().Text(), HasSubstr("stderr: starting"));

  // The wait for the handshake line has a limit of its own, apart from the one for connecting.
  ProcessOptions slow = Sh("sleep 30");
  slow.handshake_timeout = Millis(200);
  auto t = PluginProcess::Start(slow);
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().Text(), HasSubstr("no handshake line within 200ms"));

  // The line is valid, but its certificate part is empty. With tls set, Start refuses it and does
  // not fall back to a plain connection.
  ProcessOptions tls = Sh("echo '1|2|unix|/tmp/x|grpc|'; sleep 30");
  tls.tls = true;
  auto nt = PluginProcess::Start(tls);
  ASSERT_FALSE(nt.ok());
  EXPECT_THAT(nt.error().Text(), HasSubstr("announced no server certificate"));
}

// Used where a test has to get past the handshake to a live connection.
ProcessOptions Stub() {
  ProcessOptions o;
  o.executable = tv::testpaths::Build("tests/e2e/e2e_stub_plugin");
  return o;
}

TEST(ProcessTest, HealthAndShutdownThroughController) {
  auto p = PluginProcess::Start(Stub());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  PluginProcess& plugin = **p;
  // The address is copied so that the file can still be looked up after the shutdown.
  std::string socket = plugin.handshake().address;
  EXPECT_EQ(access(socket.c_str(), F_OK), 0);
  // An empty ExitCode means the process is still running; after Shutdown it holds the code.
  EXPECT_FALSE(plugin.ExitCode().has_value());
  auto h = plugin.HealthCheck("plugin");
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(*h, ServingStatus::kServing);
  auto other = plugin.HealthCheck("");
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ(*other, ServingStatus::kServing);  // the server as a whole
  EXPECT_FALSE(plugin.HealthCheck("nothing").ok());  // NOT_FOUND for unknown services

  std::string raw;
  // The method is given as a raw path because no generated stub exists for it. UNIMPLEMENTED is
  // the server's own answer, so the call did reach the plugin.
  grpc::Status st = RawUnaryCall(plugin.channel(), "/no.Such/Method", "", &raw);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto code = plugin.Shutdown();
  ASSERT_TRUE(code.ok()) << code.error().Text();
  EXPECT_EQ(*code, 0);
  // Shutdown reaps the child, yet its exit code stays available here. The socket file must be gone
  // by then.
  EXPECT_EQ(plugin.ExitCode(), 0);
  EXPECT_NE(access(socket.c_str(), F_OK), 0);
}

TEST(ProcessTest, DestructorLeavesNoChild) {
  // Declared outside the inner scope so that they outlive the plugin object, whose destructor runs
  // at the closing brace. Signal 0 sends nothing and only asks whether the pid exists; a child
  // that had exited but was not reaped would still count as existing.
  pid_t pid;
  std::string socket;
  {
    auto p = PluginProcess::Start(Stub());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pid = (*p)->pid();
    socket = (*p)->handshake().address;
  }
  // The child was reaped: the pid no longer names a process of ours.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_NE(access(socket.c_str(), F_OK), 0) << "socket file left behind";
}

// The command line: usage errors exit 2 before anything starts, failures exit 1 with a message.
TEST(CommandLineTest, ExitCodesAndMessages) {
  const std::string stub = tv::testpaths::Build("tests/e2e/e2e_stub_plugin");
  // An argument list holding only the stub counts as incomplete because it lacks a command. The
  // exit code 1 entries have acceptable flags and fail later: on reading the settings file,
  // starting the plugin, calling it, or parsing the query, which is numbered from 1.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* stderr_part;
  } cases[] = {
      {{}, 2, "missing plugin (directory or executable) or command"},
      {{stub}, 2, "missing plugin (directory or executable) or command"},
      {{"-nope", stub, "health"}, 2, "flag provided but not defined: -nope"},
      {{"-format", "xml", stub, "query", "{}"}, 2, "-format must be table, json or arrow"},
      {{"-digits", "many", stub, "query", "{}"}, 2, "-digits wants 0 to 17"},
      {{"-env", "NOEQUALS", stub, "health"}, 2, "-env wants K=V"},
      {{stub, "frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{stub, "resource", "GET"}, 2, "resource needs METHOD PATH [BODY]"},
      {{"-settings", "/nonexistent.json", stub, "health"}, 1, "cannot read settings"},
      {{"/bin/false", "health"}, 1, "starting plugin: plugin exited before the handshake"},
      // The stand-in serves only the framework services.
      {{stub, "health"}, 1, "health: rpc error: code = UNIMPLEMENTED"},
      {{stub, "query", "not json"}, 1, "query 1: query is not valid JSON"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.executable = tv::testpaths::Build("tools/host/plugin-host");
    o.args = c.args;
    // An ok result says only that the tool ran to its end; a nonzero exit code is part of the
    // result and is compared below.
    auto r = tv::host::Run(o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Labels the failure messages with the last argument. back() on an empty vector is undefined,
    // hence the separate text for the case without arguments.
    std::string what = c.args.empty() ? "(no args)" : c.args.back();
    EXPECT_EQ(r->exit_code, c.exit_code) << what << ": " << r->stderr_text;
    EXPECT_THAT(r->stderr_text, HasSubstr(c.stderr_part)) << what;
  }
  // Help that was asked for is no error: it goes to standard output with exit code 0, whereas the
  // usage errors above go to standard error with 2.
  ProcessOptions help;
  help.executable = tv::testpaths::Build("tools/host/plugin-host");
  help.args = {"-h"};
  auto h = tv::host::Run(help);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->exit_code, 0);
  EXPECT_THAT(h->stdout_text, HasSubstr("usage: plugin-host"));
}

}  // namespace
}  // namespace tv::host
