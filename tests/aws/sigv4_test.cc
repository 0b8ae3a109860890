// Signatures and endpoints checked against botocore, the independent peer.
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "aws/endpoints/endpoints.h"
#include "aws/sigv4/signer.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "gtest/gtest.h"
#include "peer.h"

namespace tv::aws {
namespace {

// Compares signatures and endpoint URLs computed here with those the peer computes from the same
// inputs. Each comparison test builds one table, writes it all into a single JSON request and
// calls RunPeer once, then walks the answer array alongside the table, so answers pair with cases
// purely by position. For signatures, one SignCase feeds both sides: the signer gets a request
// built from it, the peer gets its fields. Two further tests run without the peer and cover
// refused input and endpoint overrides.
struct SignCase {
  std::string name;
  std::string method;
  std::string url_path;   // scheme, host and escaped path as sent
  std::string raw_query;  // the query our signer is given
  // The decoded pairs the query stands for (botocore encodes these itself); empty: pass the raw
  // query through.
  std::vector<std::pair<std::string, std::string>> params;
  // Goes to the peer as a JSON object keyed by name, so a case must not repeat a header name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string region, service, akid, secret, token;
};

// Signs every case first, keeping the Authorization values in ours while the peer's request grows
// in the same loop, then compares whole values. Equality thus covers the credential scope and the
// signed header list as well as the signature.
TEST(SigV4Test, SignaturesEqualBotocore) {
  const std::string kTarget = "AmazonAthena.StartQueryExecution";
  std::vector<SignCase> cases = {
      {"json post",
       "POST",
       "https://athena.us-east-1.amazonaws.com/",
       "",
       {},
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", kTarget}},
       R"({"QueryString":"SELECT 1"})",
       "us-east-1",
       "athena",
       "AKIDEXAMPLE",
       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
       ""},
      {"session token",
       "POST",
       "https://athena.eu-west-1.amazonaws.com/",
       "",
       {},
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", kTarget}},
       R"({"QueryString":"SELECT 'ä'"})",
       "eu-west-1",
       "athena",
       "ASIAEXAMPLE",
       "secret/2+x",
       "FwoGZXIvYXdzEJr//////////token=="},
      {"same key id, rotated secret",
       "POST",
       "https://athena.eu-west-1.amazonaws.com/",
       "",
       {},
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", kTarget}},
       R"({"QueryString":"SELECT 'ä'"})",
       "eu-west-1",
       "athena",
       "ASIAEXAMPLE",
       "other-secret",
       "FwoGZXIvYXdzEJr//////////token=="},
      {"query needing encoding",
       "GET",
       "https://example.amazonaws.com/",
       "b=2&a=1&c=x+y&d=%2F%20*&e&k=b&k=a&%C3%A9=%E2%82%AC",
       {{"b", "2"},
        {"a", "1"},
        {"c", "x y"},
        {"d", "/ *"},
        {"e", ""},
        {"k", "b"},
        {"k", "a"},
        {"\xC3\xA9", "\xE2\x82\xAC"}},
       {},
       "",
       "us-east-1",
       "service",
       "AKIDEXAMPLE",
       "secret",
       ""},
      {"path needing encoding",
       "GET",
       "https://example.amazonaws.com/foo%20bar/./baz/../qu~x*/",
       "",
       {},
       {},
       "",
       "us-west-2",
       "service",
       "AKIDEXAMPLE",
       "secret",
       ""},
      {"double slash and dots",
       "GET",
       "https://example.amazonaws.com//a//b/..",
       "",
       {},
       {},
       "",
       "us-west-2",
       "service",
       "AKIDEXAMPLE",
       "secret",
       ""},
      {"header values",
       "POST",
       "https://sts.cn-north-1.amazonaws.com.cn/",
       "",
       {},
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
        {"X-Custom", "  a   b  c "},
        {"User-Agent", "tv-aws/1.0.0 athena/1.0"},
        {"X-Amzn-Trace-Id", "Root=1-abc"}},
       "Action=AssumeRole&Version=2011-06-15",
       "cn-north-1",
       "sts",
       "AKIDEXAMPLE",
       "secret",
       ""},
      {"loopback with port",
       "POST",
       "http://127.0.0.1:4567/",
       "",
       {},
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", kTarget}},
       "{}",
       "us-gov-west-1",
       "athena",
       "AKIDEXAMPLE",
       "secret",
       "tok"},
      // S3 signs the path as sent: a key with blanks, a plus sign, a multi-byte character, a
      // double slash and dot segments keeps them all.
      {"s3 object, virtual-hosted",
       "GET",
       "https://my-results.s3.eu-west-1.amazonaws.com/dash%20boards/%C3%A4%2Bb//x/../q.csv",
       "",
       {},
       {{"Range", "bytes=0-8388607"},
        {"If-Match", "\"0123abcd\""},
        {"X-Amz-Content-Sha256", std::string(sigv4::kEmptyPayloadHash)}},
       "",
       "eu-west-1",
       "s3",
       "AKIDEXAMPLE",
       "secret",
       "tok"},
      {"s3 object, path-style",
       "GET",
       "http://127.0.0.1:4567/fake-results/run%201/abc.csv",
       "",
       {},
       {{"Range", "bytes=8388608-16777215"},
        {"X-Amz-Content-Sha256", std::string(sigv4::kEmptyPayloadHash)}},
       "",
       "us-west-2",
       "s3",
       "AKIDEXAMPLE",
       "secret",
       ""},
  };

  // One fixed instant serves both sides: the signer takes t, the peer takes the same second as
  // amz_date, here 20251215T064000Z. The timestamp is part of what is signed, so a difference
  // would change the signatures.
  absl::Time t = absl::FromUnixSeconds(1765780800);  // 2025-12-15T06:40:00Z
  std::string amz_date = absl::FormatTime("%Y%m%dT%H%M%SZ", t, absl::UTCTimeZone());
  // One signer handles all cases in order. "same key id, rotated secret" follows "session token"
  // and differs from it only in the secret, so a signing key remembered by key id alone would give
  // a wrong signature there.
  sigv4::Signer signer;
  std::vector<std::string> ours;
  JsonWriter w(false);
  w.BeginObject().Key("sign").BeginArray();
  for (const auto& c : cases) {
    httpclient::Request req;
    req.method = c.method;
    req.url = c.url_path + (c.raw_query.empty() ? "" : "?" + c.raw_query);
    req.body = c.body;
    for (const auto& [k, v] : c.headers) req.header.Add(k, v);
    // The path form has to follow the service: S3 signs dot segments and double slashes unchanged,
    // other services sign a normalized path.
    Error err = signer.SignHTTP(
        {c.akid, c.secret, c.token}, req, "", c.service, c.region, t,
        c.service == "s3" ? sigv4::PathForm::kAsSent : sigv4::PathForm::kNormalized);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    ours.push_back(req.header.Get("Authorization"));
    EXPECT_EQ(req.header.Get("X-Amz-Date"), amz_date);
    // A case with an empty token expects an empty string back, so the signer must not have put a
    // value in this header.
    EXPECT_EQ(req.header.Get("X-Amz-Security-Token"), c.token) << c.name;

    w.BeginObject();
    w.Key("method").String(c.method).Key("url").String(c.url_path);
    if (c.params.empty()) {
      w.Key("params").Null();
    } else {
      // An array of pairs keeps the order and repeated keys, such as k=b followed by k=a, which a
      // JSON object could not be relied on to do.
      w.Key("params").BeginArray();
      for (const auto& [k, v] : c.params) w.BeginArray().String(k).String(v).EndArray();
      w.EndArray();
    }
    w.Key("raw_query").String(c.raw_query);
    w.Key("headers").BeginObject();
    for (const auto& [k, v] : c.headers) w.Key(k).String(v);
    w.EndObject();
    w.Key("body").String(c.body).Key("region").String(c.region).Key("service").String(c.service);
    w.Key("akid").String(c.akid).Key("secret").String(c.secret).Key("token").String(c.token);
    w.Key("amz_date").String(amz_date);
    w.EndObject();
  }
  w.EndArray().EndObject();

  auto out = testing::RunPeer(w.str());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, *out);
  ASSERT_TRUE(doc.ok());
  // Counts the answers. Too many stop the test before cases[i] is read out of range; too few show
  // up in the final count, which the loop over the answers alone would not notice.
  size_t i = 0;
  for (auto v : (*doc)["sign"].get_array()) {
    ASSERT_LT(i, cases.size());
    EXPECT_EQ(ours[i], std::string(v.get_string().value())) << cases[i].name;
    ++i;
  }
  EXPECT_EQ(i, cases.size());
}

// The first call has a key id but an empty secret: it must fail, and the error text must not
// contain the session token. The second has both keys, so the ftp scheme is what gets it refused.
TEST(SigV4Test, RefusesMissingKeysWithoutNamingSecrets) {
  sigv4::Signer signer;
  httpclient::Request req;
  req.url = "https://example.amazonaws.com/";
  Error err = signer.SignHTTP({"AKID", "", "tok-secret"}, req, "", "s", "us-east-1", absl::Now());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("tok-secret"), std::string::npos);
  req.url = "ftp://example.com/";
  EXPECT_TRUE(signer.SignHTTP({"AKID", "s", ""}, req, "", "s", "us-east-1", absl::Now()));
}

// 2 services by 8 regions, each with and without FIPS, give 32 cases. The regions span the
// commercial, China and US GovCloud partitions, so the host names do not all follow one pattern.
TEST(EndpointsTest, EqualBotocore) {
  struct Case {
    std::string service, region;
    bool fips;
  };
  std::vector<Case> cases;
  for (std::string svc : {"athena", "sts"}) {
    for (std::string r : {"us-east-1", "eu-west-1", "me-south-1", "ap-southeast-5", "cn-north-1",
                          "cn-northwest-1", "us-gov-west-1", "us-gov-east-1"}) {
      cases.push_back({svc, r, false});
      cases.push_back({svc, r, true});
    }
  }
  JsonWriter w(false);
  w.BeginObject().Key("endpoints").BeginArray();
  for (const auto& c : cases) {
    w.BeginObject().Key("service").String(c.service).Key("region").String(c.region);
    w.Key("fips").Bool(c.fips).EndObject();
  }
  w.EndArray().EndObject();
  auto out = testing::RunPeer(w.str());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, *out);
  ASSERT_TRUE(doc.ok());
  size_t i = 0;
  for (auto v : (*doc)["endpoints"].get_array()) {
    const auto& c = cases[i++];
    auto ep = endpoints::Resolve(c.service, {c.region, c.fips, ""});
    ASSERT_TRUE(ep.ok()) << ep.error().Text();
    EXPECT_EQ(ep->URL, std::string(v.get_string().value()))
        << c.service << " " << c.region << " fips=" << c.fips;
    EXPECT_EQ(ep->SigningRegion, c.region);
  }
  EXPECT_EQ(i, cases.size());
}

// A base endpoint replaces the computed URL even with fips set, loses its trailing slash, and
// leaves the signing region as given.
TEST(EndpointsTest, BaseEndpointAndBadRegions) {
  auto ep = endpoints::Resolve("athena", {"eu-west-1", true, "http://127.0.0.1:9000/"});
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->URL, "http://127.0.0.1:9000");
  EXPECT_EQ(ep->SigningRegion, "eu-west-1");

  // A region ends up inside the host name, so an empty one or one with a slash, an at sign or a
  // blank has to be refused; pasted in, it could change which host is addressed.
  for (std::string bad : {"", "evil.com/x", "us-east-1@x", "a b"}) {
    EXPECT_FALSE(endpoints::Resolve("athena", {bad, false, ""}).ok()) << bad;
  }
  EXPECT_FALSE(endpoints::Resolve("athena", {"us-east-1", false, "file:///etc"}).ok());
}

}  // namespace
}  // namespace tv::aws
