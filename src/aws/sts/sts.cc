/*
 * Obtains temporary credentials from STS by assuming a role, either with the caller's own
 * credentials or with a web identity token. A provider's Retrieve builds an input, the client
 * turns it into a form-encoded query request, and ParseAssumeRoleResponse reads the XML answer
 * into an output that Convert reshapes for the credentials interface. Both operations share that
 * parser. Nothing is cached here: each Retrieve that gets as far as the client makes a new call.
 */
#include "aws/sts/sts.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "aws/protocol/protocol.h"
#include "core/fd_io.h"
#include "pugixml.hpp"

namespace tv::aws::sts {
namespace {

// Needs a full RFC 3339 time with a zone, such as 2030-01-02T03:04:05Z. Empty text is an error, so
// an answer without an Expiration is rejected instead of yielding a default time.
Result<absl::Time> ParseISOTime(std::string_view s) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, std::string(s), &t, &err)) {
    return Errorf("invalid time %s: %s", std::string(s), err);
  }
  return t;
}

class ClientImpl : public Client {
 public:
  explicit ClientImpl(std::shared_ptr<protocol::Caller> caller) : caller_(std::move(caller)) {}

  Result<AssumeRoleOutput> AssumeRole(const Context& ctx, const AssumeRoleInput& in) override {
    // Values are escaped because ARNs and names may hold characters such as ':', '/', '+' or '&'
    // that have a meaning of their own in a form body.
    std::string body = absl::StrCat(
        "Action=AssumeRole&Version=2011-06-15&RoleArn=", protocol::FormEscape(in.RoleArn),
        "&RoleSessionName=", protocol::FormEscape(in.RoleSessionName));
    // Unset optional fields are left out of the body altogether, not sent as empty parameters.
    if (in.ExternalId) absl::StrAppend(&body, "&ExternalId=", protocol::FormEscape(*in.ExternalId));
    if (in.DurationSeconds) absl::StrAppend(&body, "&DurationSeconds=", *in.DurationSeconds);
    auto xml = caller_->CallQuery(ctx, "AssumeRole", std::move(body), false);
    // Errors from the call are passed on as they are; only decoding errors get the operation's
    // name added here.
    if (!xml.ok()) return xml.error();
    auto out = ParseAssumeRoleResponse(*xml);
    if (!out.ok()) return Wrap(out.error(), "operation error STS: AssumeRole");
    return out;
  }

  Result<AssumeRoleOutput> AssumeRoleWithWebIdentity(
      const Context& ctx, const AssumeRoleWithWebIdentityInput& in) override {
    std::string body =
        absl::StrCat("Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=",
                     protocol::FormEscape(in.RoleArn),
                     "&RoleSessionName=", protocol::FormEscape(in.RoleSessionName),
                     "&WebIdentityToken=", protocol::FormEscape(in.WebIdentityToken));
    if (in.DurationSeconds) absl::StrAppend(&body, "&DurationSeconds=", *in.DurationSeconds);
    // The last argument is true here and false in AssumeRole: this request goes out unsigned, so
    // it works before any credentials exist.
    auto xml = caller_->CallQuery(ctx, "AssumeRoleWithWebIdentity", std::move(body), true);
    if (!xml.ok()) return xml.error();
    auto out = ParseAssumeRoleResponse(*xml);
    if (!out.ok()) return Wrap(out.error(), "operation error STS: AssumeRoleWithWebIdentity");
    return out;
  }

 private:
  std::shared_ptr<protocol::Caller> caller_;
};

aws::Credentials Convert(const sts::Credentials& c, const char* source) {
  aws::Credentials out;
  out.AccessKeyID = c.AccessKeyId;
  out.SecretAccessKey = c.SecretAccessKey;
  out.SessionToken = c.SessionToken;
  out.Source = source;
  // Marks the credentials as temporary, so that a holder such as a cache can tell from Expires
  // when to retrieve again.
  out.CanExpire = true;
  out.Expires = c.Expiration;
  return out;
}

class AssumeRoleProvider : public CredentialsProvider {
 public:
  AssumeRoleProvider(std::shared_ptr<Client> client, std::string arn, AssumeRoleOptions o)
      : client_(std::move(client)), arn_(std::move(arn)), o_(std::move(o)) {}
  Result<aws::Credentials> Retrieve(const Context& ctx) override {
    AssumeRoleInput in;
    in.RoleArn = arn_;
    // A generated name is made anew for each retrieval, while a configured one is reused
    // unchanged.
    in.RoleSessionName = o_.RoleSessionName.empty() ? DefaultSessionName() : o_.RoleSessionName;
    if (!o_.ExternalID.empty()) in.ExternalId = o_.ExternalID;
    // The duration is sent on every call, in whole seconds with the fraction dropped: the default
    // of 15 minutes becomes 900, and 90.5 seconds would become 90.
    in.DurationSeconds = static_cast<int32_t>(absl::ToInt64Seconds(o_.Duration));
    auto out = client_->AssumeRole(ctx, in);
    if (!out.ok()) return Wrap(out.error(), "failed to assume role");
    return Convert(out->Credentials, "AssumeRoleProvider");
  }

 private:
  std::shared_ptr<Client> client_;
  std::string arn_;
  AssumeRoleOptions o_;
};

class WebIdentityProvider : public CredentialsProvider {
 public:
  WebIdentityProvider(std::shared_ptr<Client> client, std::string arn, std::string file,
                      std::string session)
      : client_(std::move(client)),
        arn_(std::move(arn)),
        file_(std::move(file)),
        session_(std::move(session)) {}
  Result<aws::Credentials> Retrieve(const Context& ctx) override {
    // Reading the file on each retrieval picks up a token that was replaced since the last one.
    Result<std::string> token = ReadFile(file_);
    if (!token.ok()) return Errorf("failed to read web identity token file %s", file_);
    AssumeRoleWithWebIdentityInput in;
    in.RoleArn = arn_;
    in.RoleSessionName = session_.empty() ? DefaultSessionName() : session_;
    // Token files often end in a newline, which would otherwise be escaped and sent as part of the
    // token. A file of nothing but whitespace becomes empty here and fails below without a call to
    // STS.
    in.WebIdentityToken = std::string(absl::StripAsciiWhitespace(*token));
    if (in.WebIdentityToken.empty()) {
      return Errorf("web identity token file %s is empty", file_);
    }
    auto out = client_->AssumeRoleWithWebIdentity(ctx, in);
    if (!out.ok()) return Wrap(out.error(), "failed to retrieve credentials from web identity");
    return Convert(out->Credentials, "WebIdentityCredentials");
  }

 private:
  std::shared_ptr<Client> client_;
  std::string arn_, file_, session_;
};

}  // namespace

// Leans on pugixml's null nodes: looking up a child of a missing node gives another null node, and
// its child_value is an empty string. Missing elements therefore need no check at each level and
// surface in the tests for Credentials, the keys and the expiration.
Result<AssumeRoleOutput> ParseAssumeRoleResponse(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) {
    return Error::New("failed to decode response body: malformed XML");
  }
  // With pugixml's default options the XML declaration and comments are not kept as nodes, so the
  // first child is the root element. The two operations differ only in the name of the result
  // element below it.
  pugi::xml_node result = doc.first_child().child("AssumeRoleResult");
  if (!result) result = doc.first_child().child("AssumeRoleWithWebIdentityResult");
  pugi::xml_node c = result.child("Credentials");
  if (!c) return Error::New("failed to decode response body: no Credentials element");
  AssumeRoleOutput out;
  out.Credentials.AccessKeyId = c.child_value("AccessKeyId");
  out.Credentials.SecretAccessKey = c.child_value("SecretAccessKey");
  out.Credentials.SessionToken = c.child_value("SessionToken");
  // Only the two keys are required at this point; a missing SessionToken is passed on as an empty
  // string.
  if (out.Credentials.AccessKeyId.empty() || out.Credentials.SecretAccessKey.empty()) {
    return Error::New("failed to decode response body: incomplete Credentials element");
  }
  auto exp = ParseISOTime(c.child_value("Expiration"));
  if (!exp.ok()) return Wrap(exp.error(), "failed to decode response body");
  out.Credentials.Expiration = *exp;
  // Optional: an answer without AssumedRoleUser still succeeds and leaves the ARN empty.
  out.AssumedRoleArn = result.child("AssumedRoleUser").child_value("Arn");
  return out;
}

std::string DefaultSessionName() { return absl::StrCat("tv-aws-", absl::ToUnixNanos(absl::Now())); }

Result<std::shared_ptr<Client>> NewFromConfig(const Config& cfg) {
  auto caller = protocol::Caller::New(cfg, {"STS", "sts", ""});
  if (!caller.ok()) return caller.error();
  return std::shared_ptr<Client>(std::make_shared<ClientImpl>(caller.value()));
}

std::shared_ptr<CredentialsProvider> NewAssumeRoleProvider(std::shared_ptr<Client> client,
                                                           std::string role_arn,
                                                           std::vector<AssumeRoleOption> opts) {
  AssumeRoleOptions o;
  // Options run in order on top of the defaults, so a later one overrides an earlier one that sets
  // the same field.
  for (auto& f : opts) f(o);
  return std::make_shared<AssumeRoleProvider>(std::move(client), std::move(role_arn), std::move(o));
}

std::shared_ptr<CredentialsProvider> NewWebIdentityRoleProvider(std::shared_ptr<Client> client,
                                                                std::string role_arn,
                                                                std::string token_file,
                                                                std::string session_name) {
  return std::make_shared<WebIdentityProvider>(std::move(client), std::move(role_arn),
                                               std::move(token_file), std::move(session_name));
}

}  // namespace tv::aws::sts
