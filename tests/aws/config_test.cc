// Configuration loading from ordered options and the environment; the small parsers of outside
// input (INI files, credential documents, STS answers).
#include <map>
#include <string>

#include "aws/config/config.h"
#include "aws/credentials/providers.h"
#include "aws/sts/sts.h"
#include "gtest/gtest.h"

namespace tv::aws {
namespace {

// Feeds hand-made option lists, texts and documents to the loader and the parsers, then checks the
// resulting fields or the refusal. Env turns a map into the environment lookup the loader reads,
// answering an empty string for an absent name, so these tests take no AWS variables from the
// process. The map is copied into the returned function, which therefore stays valid after the
// caller's map is gone. The parser tests call their functions directly, with no loader or network
// in between.
LoadOptionsFunc Env(std::map<std::string, std::string> env) {
  return WithEnvironment([env](std::string_view k) {
    auto it = env.find(std::string(k));
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(ConfigTest, OptionsApplyInOrderAndErrorsStopLoading) {
  auto cfg = LoadDefaultConfig(
      Context::Background(),
      {Env({{"AWS_REGION", "eu-north-1"}, {"AWS_USE_FIPS_ENDPOINT", "true"}}),
       WithRegion("us-east-1"), WithRegion("us-west-2"), WithBaseEndpoint("http://127.0.0.1:9"),
       WithCredentialsProvider(NewStaticCredentialsProvider("a", "b", "")),
       WithAppendUserAgent("athena", "1.0"), WithAppendUserAgent("(go1.22; linux;)"),
       WithAppendUserAgent("Tavolin", "1.2\r\nX-Injected: 1")});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Region, "us-west-2");
  EXPECT_TRUE(cfg->UseFIPSEndpoint);
  EXPECT_EQ(cfg->BaseEndpoint, "http://127.0.0.1:9");
  // Each space, CR and LF inside an appended part becomes one dash, so the CR, LF pair in the
  // Tavolin version gives two. The header value thus stays on one line, and spaces only separate
  // parts.
  EXPECT_EQ(UserAgentHeader(*cfg),
            "tv-aws/1.0.0 athena/1.0 (go1.22;-linux;) Tavolin/1.2--X-Injected:-1");

  // The captured error must come back as the same error object in the sense of SameAs, not as a
  // new one with similar text.
  Error sentinel = Error::New("option failed");
  auto failed = LoadDefaultConfig(
      Context::Background(),
      {WithRegion("x"), [&](LoadOptions&) { return sentinel; }, WithRegion("y")});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().SameAs(sentinel));
}

TEST(ConfigTest, RegionAndFipsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string region;
    bool fips;
  };
  std::vector<Case> cases = {
      {{{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "eu-west-2"}}, "eu-west-1", false},
      {{{"AWS_DEFAULT_REGION", "eu-west-2"}, {"AWS_USE_FIPS_ENDPOINT", "TRUE"}}, "eu-west-2", true},
      {{{"AWS_USE_FIPS_ENDPOINT", "false"}}, "", false},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // Both file variables point to paths that do not exist, which keeps the files of the machine
    // running the test out of the result. Loading still succeeds, so absent files are not an error
    // here.
    env["AWS_CONFIG_FILE"] = "/nonexistent/config";
    env["AWS_SHARED_CREDENTIALS_FILE"] = "/nonexistent/credentials";
    auto cfg = LoadDefaultConfig(Context::Background(), {Env(env)});
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->Region, c.region);
    EXPECT_EQ(cfg->UseFIPSEndpoint, c.fips);
    EXPECT_NE(cfg->Credentials, nullptr);  // the default chain
  }
}

TEST(ParsersTest, IniFiles) {
  auto s = ParseIni(
      "top = ignored\n[default]\r\nkey = value#not-a-comment\n"
      "Other_Key=v2 # comment\n; whole-line comment\n[profile   spaced]\na=1\n[broken\nb=2\n"
      "novalue\n=empty key\n");
  EXPECT_EQ(s["default"]["key"], "value#not-a-comment");
  EXPECT_EQ(s["default"]["other_key"], "v2");
  EXPECT_EQ(s["profile spaced"]["a"], "1");
  // The key before the first section header is dropped, not stored under an empty section name.
  // count is used because operator[] would insert the entry.
  EXPECT_EQ(s.count(""), 0u);
  // The unclosed header also ends the section before it, so b=2 must not land in the spaced
  // profile.
  EXPECT_EQ(s["profile spaced"].count("b"), 0u);
}

TEST(ParsersTest, CredentialDocuments) {
  auto ok = ParseCredentialsJSON(
      R"({"AccessKeyId": "A", "SecretAccessKey": "S", "Token": "T",
          "Expiration": "2030-01-02T03:04:05Z", "Extra": 1})",
      "Test");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->CanExpire);
  // 1893553445 is 2030-01-02T03:04:05Z in Unix seconds: 1893542400 for midnight plus 11045 for the
  // time of day.
  EXPECT_EQ(ok->Expires, absl::FromUnixSeconds(1893553445));
  for (std::string bad : {"", "[]", R"({"AccessKeyId": "A"})", R"({"Code": "Failure"})",
                          R"({"AccessKeyId": "A", "SecretAccessKey": "S", "Expiration": "soon"})"}) {
    auto r = ParseCredentialsJSON(bad, "Test");
    EXPECT_FALSE(r.ok()) << bad;
  }

  auto sts_ok = sts::ParseAssumeRoleResponse(
      R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><AssumeRoleResult>
         <Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey>
         <SessionToken>T</SessionToken><Expiration>2030-01-02T03:04:05.123Z</Expiration>
         </Credentials><AssumedRoleUser><Arn>arn:x</Arn></AssumedRoleUser></AssumeRoleResult>
         </AssumeRoleResponse>)");
  ASSERT_TRUE(sts_ok.ok()) << sts_ok.error().Text();
  EXPECT_EQ(sts_ok->Credentials.SessionToken, "T");
  EXPECT_EQ(sts_ok->AssumedRoleArn, "arn:x");
  // The last document is well formed and has both keys, but no session token and no expiration,
  // and is still refused.
  for (std::string bad : {"", "<x", "<AssumeRoleResponse/>",
                          "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>A"
                          "</AccessKeyId><SecretAccessKey>S</SecretAccessKey></Credentials>"
                          "</AssumeRoleResult></AssumeRoleResponse>"}) {
    EXPECT_FALSE(sts::ParseAssumeRoleResponse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tv::aws
