/*
 * Retrieves AWS credentials from the environment, a container endpoint or EC2 instance metadata,
 * and parses the text formats they come in. Each provider asks its environment lookup again on
 * each Retrieve and keeps no result between calls. The two HTTP providers send their requests
 * through Fetch and hand the answer to ParseCredentialsJSON, which also settles the expiry. A
 * NotConfigured error lets ChainProvider go on to the next source, while another error stops it,
 * so the kind of error a provider returns is part of its contract. ParseIni stands apart and only
 * turns INI text into maps.
 */
#include "aws/credentials/providers.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "aws/protocol/protocol.h"
#include "aws/sigv4/signer.h"
#include "core/fd_io.h"
#include "core/json_read.h"
#include "core/text.h"
#include "sdk/backend/httpclient/middlewares.h"

namespace tv::aws {
namespace {

class EnvProvider : public CredentialsProvider {
 public:
  explicit EnvProvider(EnvLookup env) : env_(std::move(env)) {}
  Result<Credentials> Retrieve(const Context&) override {
    Credentials c;
    c.AccessKeyID = env_("AWS_ACCESS_KEY_ID");
    // The fallback names are tried key by key, so the id may come from one spelling and the secret
    // from the other.
    if (c.AccessKeyID.empty()) c.AccessKeyID = env_("AWS_ACCESS_KEY");
    c.SecretAccessKey = env_("AWS_SECRET_ACCESS_KEY");
    if (c.SecretAccessKey.empty()) c.SecretAccessKey = env_("AWS_SECRET_KEY");
    c.SessionToken = env_("AWS_SESSION_TOKEN");
    c.Source = "EnvConfigCredentials";
    // Half a key pair counts as not configured too, so a chain moves on instead of failing on it.
    if (!c.HasKeys())
      return NotConfigured("environment: AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY not set");
    return c;
  }

 private:
  EnvLookup env_;
};

// Compares the host text without its port and resolves no names. "localhost:8080" is cut at the
// last colon to "localhost". An IPv6 address has colons of its own, so "[::1]:8080" is handled by
// its brackets and gives "::1".
bool AllowedPlainHost(const std::string& host_port) {
  std::string host = host_port;
  if (!host.empty() && host[0] == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t c = host.rfind(':'); c != std::string::npos) {
    host.resize(c);
  }
  return host == "localhost" || host.starts_with("127.") || host == "::1" ||
         host == "169.254.170.2" || host == "169.254.170.23" || host == "fd00:ec2::23";
}

// Reads a whole response; non-2xx answers become an error naming the status only.
Result<std::string> Fetch(const httpclient::Client& client, httpclient::Request req,
                          const char* what) {
  // The request is moved into Do below, so its context is copied first for the body limit.
  const Context req_ctx = req.ctx;
  auto resp = client.Do(std::move(req));
  if (!resp.ok()) return Wrap(resp.error(), what);
  // The body is read before the status is looked at, so a failed or oversized read is reported in
  // place of a bad status.
  auto body = httpclient::ReadBodyAtMost(**resp, protocol::ResponseBodyLimit(req_ctx));
  if (!body.ok()) return Wrap(body.error(), what);
  if (resp.value()->status < 200 || resp.value()->status > 299) {
    return Errorf("%s: unexpected status %d", what, resp.value()->status);
  }
  return std::move(body.value());
}

// Picks one URL, with the relative variable winning over the full one, then adds an optional
// authorization token and sends a single GET-style request. Only the absence of both URL variables
// is NotConfigured. Once a URL is set, a bad URL, an unreadable token file or a failed request
// ends the chain.
class ContainerProvider : public CredentialsProvider {
 public:
  ContainerProvider(EnvLookup env, std::shared_ptr<httpclient::Client> client)
      : env_(std::move(env)), client_(std::move(client)) {}
  Result<Credentials> Retrieve(const Context& ctx) override {
    std::string url;
    if (std::string rel = env_("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
      url = absl::StrCat("http://169.254.170.2", rel.front() == '/' ? "" : "/", rel);
    } else if (std::string full = env_("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
      auto parts = sigv4::SplitURL(full);
      if (!parts.ok()) return Wrap(parts.error(), "container credentials: invalid full URI");
      // Over plain http the token and the returned keys travel unencrypted, hence the limit to
      // local addresses. Other schemes are not restricted by host here.
      if (parts->scheme == "http" && !AllowedPlainHost(parts->host)) {
        return Error::New(
            "container credentials: a full URI over http must use a loopback host or the "
            "container metadata address");
      }
      url = full;
    } else {
      return NotConfigured("container: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI/FULL_URI not set");
    }
    httpclient::Request req;
    req.ctx = ctx;
    req.url = url;
    req.header.Set("Accept", "application/json");
    std::string token;
    // The file wins over the variable and is read on each Retrieve, so a rewritten token is picked
    // up. If it cannot be read the call fails and the variable is not tried.
    if (std::string file = env_("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      auto t = ReadFile(file);
      if (!t.ok()) return Wrap(t.error(), "container credentials: authorization token file");
      token = std::string(TrimSpace(*t));
    } else {
      token = env_("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    // A line break inside a header value would end the header and start another. The file's text
    // was trimmed above, so its final newline does no harm, but the variable's value is used
    // untrimmed and a trailing newline there is refused.
    if (token.find_first_of("\r\n") != std::string::npos) {
      return Error::New("container credentials: authorization token holds a line break");
    }
    if (!token.empty()) req.header.Set("Authorization", token);
    auto body = Fetch(*client_, std::move(req), "container credentials request failed");
    if (!body.ok()) return body.error();
    return ParseCredentialsJSON(*body, "ContainerCredentials");
  }

 private:
  EnvLookup env_;
  std::shared_ptr<httpclient::Client> client_;
};

// Makes three dependent requests: a PUT for a session token, a GET for the role name and a GET for
// that role's keys. Only the disabling variable yields NotConfigured. An unreachable service is an
// ordinary failure and ends a chain, so sources placed after this one are then not tried.
class EC2RoleProvider : public CredentialsProvider {
 public:
  EC2RoleProvider(EnvLookup env, std::shared_ptr<httpclient::Client> client, std::string ep)
      : env_(std::move(env)), client_(std::move(client)), endpoint_(std::move(ep)) {}
  Result<Credentials> Retrieve(const Context& parent) override {
    // The case is ignored, so "TRUE" disables too, but another value such as "1" does not.
    if (absl::AsciiStrToLower(env_("AWS_EC2_METADATA_DISABLED")) == "true") {
      return NotConfigured("EC2 instance metadata disabled");
    }
    // Trailing slashes are removed from the base because the paths given to call start with one.
    std::string base = endpoint_;
    if (base.empty()) base = env_("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty()) base = "http://169.254.169.254";
    while (base.ends_with('/')) base.pop_back();

    // Sends one request with its own one-second limit derived from the parent context, so the
    // three steps together may take about three seconds. The token argument is ignored for PUT,
    // which is the request that obtains it.
    auto call = [&](const char* method, const std::string& path,
                    const std::string& token) -> Result<std::string> {
      auto [ctx, cancel] = parent.WithTimeout(std::chrono::seconds(1));
      httpclient::Request req;
      req.ctx = ctx;
      req.method = method;
      req.url = base + path;
      if (std::string(method) == "PUT") {
        // The token is requested for 21600 seconds, six hours, yet it is used only within this
        // Retrieve.
        req.header.Set("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "21600");
      } else {
        req.header.Set("X-Aws-Ec2-Metadata-Token", token);
      }
      auto r = Fetch(*client_, std::move(req), "EC2 instance metadata request failed");
      // Fetch has already copied the whole body into a string. Cancelling before that could abort
      // the read.
      cancel();
      return r;
    };
    auto token = call("PUT", "/latest/api/token", "");
    if (!token.ok()) return Wrap(token.error(), "no EC2 IMDS role found");
    auto roles = call("GET", "/latest/meta-data/iam/security-credentials/", *token);
    if (!roles.ok()) return Wrap(roles.error(), "no EC2 IMDS role found");
    std::string role(TrimSpace(*roles));
    // Only the first listed role is used: "role-a\r\nrole-b" is cut to "role-a\r", and the second
    // trim removes the carriage return.
    if (size_t nl = role.find('\n'); nl != std::string::npos) role.resize(nl);
    role = std::string(TrimSpace(role));
    if (role.empty()) return Error::New("no EC2 IMDS role found: empty role list");
    auto body =
        call("GET", "/latest/meta-data/iam/security-credentials/" + sigv4::URIEncode(role, false),
             *token);
    if (!body.ok()) return Wrap(body.error(), "failed to get EC2 IMDS role credentials");
    return ParseCredentialsJSON(*body, "EC2RoleProvider");
  }

 private:
  EnvLookup env_;
  std::shared_ptr<httpclient::Client> client_;
  std::string endpoint_;
};

// Asks the providers in vector order and returns the first success. The order is therefore the
// precedence, and later sources are not contacted once one has answered.
class ChainProvider : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<std::shared_ptr<CredentialsProvider>> p)
      : providers_(std::move(p)) {}
  Result<Credentials> Retrieve(const Context& ctx) override {
    std::vector<std::string> reasons;
    for (auto& p : providers_) {
      auto c = p->Retrieve(ctx);
      if (c.ok()) return c;
      // A source that is set up but broken is reported rather than hidden behind credentials of a
      // later source.
      if (!IsNotConfigured(c.error())) return c.error();
      reasons.push_back(c.error().Text());
    }
    // The result is NotConfigured itself, so a chain can serve as one source within another chain.
    return NotConfigured(
        absl::StrCat("no valid credential sources found: ", absl::StrJoin(reasons, "; ")));
  }

 private:
  std::vector<std::shared_ptr<CredentialsProvider>> providers_;
};

}  // namespace

// Accepts a JSON object and copies its string fields out of the local parser's memory. A missing
// field and one that is not a string both read as empty, so the checks below treat them alike.
Result<Credentials> ParseCredentialsJSON(std::string_view body, const char* source) {
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, body);
  if (!doc.ok() || !doc->is_object()) {
    return Errorf("%s: failed to decode credentials response", source);
  }
  auto obj = doc->get_object().value_unsafe();
  auto str = [&](const char* k) -> std::string {
    auto v = obj[k];
    if (v.error() || !v.is_string()) return "";
    return std::string(v.get_string().value_unsafe());
  };
  // An answer without Code is accepted. If the field is present, it must be "Success".
  if (std::string code = str("Code"); !code.empty() && code != "Success") {
    return Errorf("%s: credentials response code %s", source, code);
  }
  Credentials c;
  c.AccessKeyID = str("AccessKeyId");
  c.SecretAccessKey = str("SecretAccessKey");
  c.SessionToken = str("Token");
  c.Source = source;
  // The source did answer, so this is a plain error and not NotConfigured, and a chain stops here.
  if (!c.HasKeys()) return Errorf("%s: credentials response without keys", source);
  // Without Expiration the expiry fields keep their defaults. An unreadable time rejects the
  // credentials, since accepting them would hide that they expire.
  if (std::string exp = str("Expiration"); !exp.empty()) {
    absl::Time t;
    std::string err;
    if (!absl::ParseTime(absl::RFC3339_full, exp, &t, &err)) {
      return Errorf("%s: invalid Expiration: %s", source, err);
    }
    c.CanExpire = true;
    c.Expires = t;
  }
  return c;
}

// Goes through the text line by line and never fails: lines it cannot use are skipped. Sections
// that occur twice are merged, and the last value of a repeated key wins.
IniSections ParseIni(std::string_view text) {
  IniSections out;
  std::string section;
  bool in_section = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    // A last line without a newline ends at the end of the text. The index then becomes size + 1,
    // which ends the loop.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = TrimSpace(text.substr(i, nl - i));
    i = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        // After a header without "]" the keys are dropped until the next good header. Otherwise
        // they would land in the section before it.
        in_section = false;
        continue;
      }
      section = std::string(TrimSpace(line.substr(1, close - 1)));
      // "profile   name" -> "profile name"
      if (section.starts_with("profile") && section.size() > 7 &&
          absl::ascii_isspace(static_cast<unsigned char>(section[7]))) {
        section = "profile " + std::string(TrimSpace(std::string_view(section).substr(7)));
      }
      in_section = true;
      // The lookup creates the section, so one without keys still appears in the result.
      out[section];
      continue;
    }
    if (!in_section) continue;
    // Only the first "=" splits, so "k = a=b" gives the value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(TrimSpace(line.substr(0, eq)));
    for (char& c : key) c = absl::ascii_tolower(static_cast<unsigned char>(c));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    // Inline comments need a blank before the marker.
    for (size_t k = 1; k < value.size(); ++k) {
      // "abc #x" becomes "abc", while "abc#x" stays whole. The scan starts at the second
      // character, so a marker that opens the value is kept.
      if ((value[k] == '#' || value[k] == ';') &&
          absl::ascii_isspace(static_cast<unsigned char>(value[k - 1]))) {
        value = TrimSpace(value.substr(0, k));
        break;
      }
    }
    if (!key.empty()) out[section][key] = std::string(value);
  }
  return out;
}

std::shared_ptr<CredentialsProvider> NewEnvProvider(EnvLookup env) {
  return std::make_shared<EnvProvider>(std::move(env));
}

std::shared_ptr<CredentialsProvider> NewContainerProvider(
    EnvLookup env, std::shared_ptr<httpclient::Client> client) {
  return std::make_shared<ContainerProvider>(std::move(env), std::move(client));
}

std::shared_ptr<CredentialsProvider> NewEC2RoleCreds(EnvLookup env,
                                                     std::shared_ptr<httpclient::Client> client,
                                                     std::string endpoint) {
  return std::make_shared<EC2RoleProvider>(std::move(env), std::move(client), std::move(endpoint));
}

std::shared_ptr<CredentialsProvider> NewChainProvider(
    std::vector<std::shared_ptr<CredentialsProvider>> providers) {
  return std::make_shared<ChainProvider>(std::move(providers));
}

}  // namespace tv::aws
