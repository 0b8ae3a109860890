/*
 * Checks the parts a plugin process needs around its start: the handshake with the host, command
 * line flags, build information and the Base64 coding that the handshake line uses. The tests call
 * these functions directly with fixed input, start no server and share no state. Where a function
 * reports through an argument, such as a warning callback or a message string, that output is
 * checked along with the result.
 */
#include <gtest/gtest.h>

#include "core/base64.h"
#include "sdk/backend/datasource/manage.h"
#include "sdk/backend/grpcplugin/server.h"
#include "sdk/backend/grpcplugin/tls.h"
#include "sdk/buildinfo/buildinfo.h"

namespace tv {
namespace {

TEST(HandshakeTest, ProtocolVersionsSkipMalformedEntries) {
  std::vector<std::string> warnings;
  // A bad entry costs one warning and is left out; the entries after it are still read.
  auto v = grpcplugin::ParseProtocolVersions(
      "1,x,2", [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(v, (std::vector<int>{1, 2}));
  EXPECT_EQ(warnings, std::vector<std::string>{"server sent invalid plugin version \"x\""});
}

TEST(HandshakeTest, LineFormat) {
  // Without a certificate the line still ends in "|", because the empty certificate field is
  // written.
  EXPECT_EQ(grpcplugin::HandshakeLine(2, "/tmp/plugin1", "", false), "1|2|unix|/tmp/plugin1|grpc|");
  // The certificate bytes ff 01 would be "/wE=" in padded Base64; the line carries them without
  // padding.
  EXPECT_EQ(grpcplugin::HandshakeLine(2, "/tmp/p", std::string("\xff\x01", 2), true),
            "1|2|unix|/tmp/p|grpc|/wE|true");
}

TEST(HandshakeTest, SelfSignedCertificateParses) {
  auto ck = grpcplugin::GenerateSelfSigned("localhost");
  ASSERT_TRUE(ck.ok()) << ck.error().Text();
  EXPECT_TRUE(grpcplugin::IsParsableCertificate(ck->cert_pem));
  // A PEM opening line is not enough, the content has to decode as a certificate.
  EXPECT_FALSE(grpcplugin::IsParsableCertificate("-----BEGIN CERTIFICATE-----\nnope\n"));
  EXPECT_FALSE(ck->cert_der.empty());
}

TEST(FlagsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    bool standalone, buildinfo, version;
    std::string message_start;
  } cases[] = {
      {{}, std::nullopt, false, false, false, ""},
      {{"-version"}, std::nullopt, false, false, true, ""},
      {{"--buildinfo", "-standalone=true"}, std::nullopt, true, true, false, ""},
      {{"-standalone=false"}, std::nullopt, false, false, false, ""},
      {{"-nope"}, 2, false, false, false, "flag provided but not defined: -nope\nUsage of prog:"},
      {{"-version=maybe"}, 2, false, false, false, "invalid boolean value \"maybe\" for -version"},
      {{"-h"}, 0, false, false, false, "Usage of prog:\n  -buildinfo\n    \tprint build info"},
      {{"arg", "-nope"}, std::nullopt, false, false, false, ""},
  };
  for (const auto& c : cases) {
    datasource::Flags f;
    std::string msg;
    // No value means the program goes on; 0 is the exit code after help and 2 after a bad flag.
    // Parsing stops at the first argument that is no flag, so "-nope" after "arg" is not an error.
    auto code = datasource::ParseFlags(c.args, "prog", &f, &msg);
    EXPECT_EQ(code, c.exit);
    EXPECT_EQ(f.standalone, c.standalone);
    EXPECT_EQ(f.buildinfo, c.buildinfo);
    EXPECT_EQ(f.version, c.version);
    // Only the start is compared, so an empty message_start accepts any message.
    EXPECT_EQ(msg.substr(0, c.message_start.size()), c.message_start);
  }
}

TEST(BuildInfoTest, JsonRoundTripAndMissing) {
  auto info = buildinfo::ParseBuildInfo(
      R"({"time":1793630817668,"pluginID":"tavolin-athena-datasource","version":"3.4.2"})");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->JSON(),
            R"({"time":1793630817668,"pluginID":"tavolin-athena-datasource","version":"3.4.2"})");
  // Fields that are not set are left out of the JSON.
  EXPECT_EQ(buildinfo::Info{}.JSON(), "{}");
  EXPECT_EQ(buildinfo::ParseBuildInfo("").error().Text(),
            "build info was not set when this was compiled");
}

TEST(Base64Test, Table) {
  struct Case {
    std::string in, padded, raw;
  } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.padded);
    EXPECT_EQ(Base64Encode(c.in, false), c.raw);
    EXPECT_EQ(*Base64Decode(c.padded), c.in);
    // Decoding takes both forms, padded or not.
    EXPECT_EQ(*Base64Decode(c.raw), c.in);
  }
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(Base64Decode("Z").ok());
  EXPECT_FALSE(Base64Decode("Z!==").ok());
}

}  // namespace
}  // namespace tv
