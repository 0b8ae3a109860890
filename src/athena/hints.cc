/*
 * Turns the text of a failed call into advice that names the settings to look at. WithHint appends
 * what Hint returns, and Hint returns nothing for a message it does not recognize. Hint parses the
 * last service error of the message once and then runs its checks in a fixed order. The first
 * match wins, so moving a check can change the advice for messages that fit several. The builders
 * draw on the settings, environment and proxy state in HintFacts.
 */
#include "athena/hints.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "aws/awsds/settings.h"
#include "aws/endpoints/endpoints.h"
#include "core/text.h"

namespace tv::athena {

namespace {

using aws::awsds::AuthType;

// Brings its own parentheses but no full stop; each use puts a blank before it and the stop after
// it.
constexpr char kPermissions[] =
    "(the permissions table of docs/configuration.md lists what the data source needs)";

// The innermost AWS service error of a message.
struct ServiceError {
  std::string service;    // "Athena", "STS", "S3"; empty when the message names no operation
  std::string operation;  // "GetWorkGroup"
  std::string code;       // "InvalidSignatureException"
  std::string message;    // the service's own message
};

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = absl::ascii_tolower(static_cast<unsigned char>(c));
  return out;
}

bool IsCodeChar(char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '.'; }

// Given "operation error Athena: GetWorkGroup, https response error StatusCode: 400, RequestID:
// r1, InvalidSignatureException: bad", this yields service "Athena", operation "GetWorkGroup",
// code "InvalidSignatureException" and message "bad". Without a status, a request ID and a code
// followed by a colon there is no result.
std::optional<ServiceError> LastServiceError(std::string_view m) {
  constexpr std::string_view kResponse = "https response error StatusCode: ";
  constexpr std::string_view kRequestID = ", RequestID: ";
  // Wrapped errors put the cause at the end of the text, so the last response is the innermost
  // one.
  const size_t at = m.rfind(kResponse);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t rid = m.find(kRequestID, at);
  if (rid == std::string_view::npos) return std::nullopt;
  const size_t comma = m.find(", ", rid + kRequestID.size());
  if (comma == std::string_view::npos) return std::nullopt;
  size_t end = comma + 2;
  while (end < m.size() && IsCodeChar(m[end])) ++end;
  // The code needs at least one letter, digit or dot and a colon right behind it; otherwise the
  // text is not taken as a service error.
  if (end == comma + 2 || end >= m.size() || m[end] != ':') return std::nullopt;
  ServiceError e;
  e.code = std::string(m.substr(comma + 2, end - comma - 2));
  e.message = std::string(TrimSpace(m.substr(end + 1)));
  // "operation error <Service>: <Operation>, " before the answer.
  constexpr std::string_view kOperation = "operation error ";
  // Looks backwards from the response for the operation nearest to it. The phrase contains no 'h',
  // so it cannot overlap the "https" at that position, and the length computed below does not wrap
  // around.
  if (size_t op = m.rfind(kOperation, at); op != std::string_view::npos) {
    std::string_view rest = m.substr(op + kOperation.size(), at - op - kOperation.size());
    const size_t colon = rest.find(": ");
    const size_t stop = rest.find(',');
    // In "Athena: GetWorkGroup, " the colon is at 6 and the comma at 20, so the operation has 20 -
    // 6 - 2 = 12 characters. If the two are missing or in another order, service and operation
    // stay empty while code and message are still returned.
    if (colon != std::string_view::npos && stop != std::string_view::npos && colon < stop) {
      e.service = std::string(rest.substr(0, colon));
      e.operation = std::string(rest.substr(colon + 2, stop - colon - 2));
    }
  }
  return e;
}

// Compares whole strings, case included.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set) {
    if (s == x) return true;
  }
  return false;
}

// The name in "<prefix><name><suffix>", where the prefix starts a word, the name holds no blank
// (single or double quotes around it are dropped) and the suffix is one of suffixes.
std::optional<std::string> NameBetween(std::string_view m, std::string_view prefix,
                                       std::initializer_list<std::string_view> suffixes) {
  // An occurrence that does not fit is skipped and the search goes on one character later, so an
  // earlier unrelated use of the prefix does not hide the real one.
  for (size_t at = m.find(prefix); at != std::string_view::npos; at = m.find(prefix, at + 1)) {
    // Keeps "Schema " from matching inside a longer word such as "MySchema ".
    if (at > 0 && absl::ascii_isalnum(static_cast<unsigned char>(m[at - 1]))) continue;
    const size_t start = at + prefix.size();
    size_t end = start;
    while (end < m.size() && m[end] != ' ') ++end;
    std::string_view name = m.substr(start, end - start);
    // The rest still begins with the blank, which is why the suffixes passed in begin with one.
    // "WorkGroup 'etl' is not found" gives the name "etl" and the rest " is not found".
    const std::string_view rest = m.substr(end);
    if (name.size() >= 2 && (name.front() == '\'' || name.front() == '"') &&
        name.back() == name.front()) {
      name = name.substr(1, name.size() - 2);
    }
    // Two blanks after the prefix, or a pair of quotes with nothing between them, leave no name to
    // report.
    if (name.empty()) continue;
    for (std::string_view s : suffixes) {
      if (rest.starts_with(s)) return std::string(name);
    }
  }
  return std::nullopt;
}

// " (\"value\")", or " (empty)".
std::string Value(std::string_view v) {
  return v.empty() ? " (empty)" : absl::StrCat(" (", Quote(v), ")");
}

// The switch has no default label, so a compiler that checks enum switches points here when an
// auth type is added. A value outside the enum is shown as its number.
std::string AuthName(AuthType t) {
  switch (t) {
    case AuthType::kDefault:
    case AuthType::kSharedCreds:
    case AuthType::kKeys:
    case AuthType::kEC2IAMRole:
    case AuthType::kTavolinAssumeRole:
      return aws::awsds::AuthTypeString(t);
  }
  return absl::StrCat(static_cast<int>(t));
}

std::string Env(const HintFacts& f, std::string_view name) {
  // An empty getenv function acts like an environment without variables. Unset and empty variables
  // look the same to the callers.
  return f.getenv ? f.getenv(name) : std::string();
}

std::string RegionInForce(const HintFacts& f) {
  return aws::awsds::RegionOr(f.settings.Region, f.settings.DefaultRegion);
}

// "the setting \"region\" (\"x\")" or "the setting \"defaultRegion\" (\"x\")", whichever gives
// the region.
std::string RegionSetting(const HintFacts& f) {
  // Has to choose the same setting as RegionInForce, or the hint would point at one that is not in
  // use.
  if (!aws::awsds::IsDefaultRegion(f.settings.Region)) {
    return absl::StrCat("the setting \"region\"", Value(f.settings.Region));
  }
  return absl::StrCat("the setting \"defaultRegion\"", Value(f.settings.DefaultRegion));
}

// Where the auth type in use takes the credentials from, as a clause.
std::string CredentialsSource(const HintFacts& f, bool expired) {
  const models::AthenaDataSourceSettings& s = f.settings;
  const std::string auth = Quote(AuthName(s.AuthType));
  switch (s.AuthType) {
    case AuthType::kKeys: {
      // Comes before the expiry check: with a key missing, advice about the session token would
      // not help.
      if (s.AccessKey.empty() || s.SecretKey.empty()) {
        // At least one of the two is empty here, so the last alternative can only mean the secret
        // key.
        const char* empty = s.AccessKey.empty() && s.SecretKey.empty() ? "which are empty"
                            : s.AccessKey.empty() ? "and \"accessKey\" is empty"
                                                  : "and \"secretKey\" is empty";
        return absl::StrCat("auth type ", auth,
                            " takes them from the secrets \"accessKey\" and \"secretKey\", ",
                            empty);
      }
      if (expired) {
        return absl::StrCat("auth type ", auth,
                            " takes them from the secrets \"accessKey\", \"secretKey\" and "
                            "\"sessionToken\": give a current session token with its key pair, or "
                            "none for long-term keys");
      }
      return absl::StrCat("auth type ", auth,
                          " takes them from the secrets \"accessKey\" and \"secretKey\"",
                          s.SessionToken.empty() ? "" : " with \"sessionToken\"",
                          ": check that they hold a current key pair");
    }
    case AuthType::kSharedCreds: {
      std::string profile = s.Profile;
      std::string why;
      // The order is the setting, AWS_PROFILE, AWS_DEFAULT_PROFILE, then "default". With an empty
      // setting and AWS_PROFILE=dev the hint names "dev" and says that the setting is empty.
      if (profile.empty()) {
        profile = Env(f, "AWS_PROFILE");
        if (profile.empty()) profile = Env(f, "AWS_DEFAULT_PROFILE");
        if (profile.empty()) profile = "default";
        why = ", as the setting \"profile\" is empty";
      } else {
        why = " of the setting \"profile\"";
      }
      std::string file = Env(f, "AWS_SHARED_CREDENTIALS_FILE");
      // The tilde is shown as text and not expanded; the sentence adds whose home directory is
      // meant.
      if (file.empty()) file = "~/.aws/credentials";
      return absl::StrCat("auth type ", auth, " takes them from the profile ", Quote(profile), why,
                          ", in the shared credentials file ", file, " of the plugin's user");
    }
    case AuthType::kEC2IAMRole:
      return absl::StrCat("auth type ", auth,
                          " takes them from the role of the EC2 instance the plugin runs on");
    case AuthType::kTavolinAssumeRole:
      return absl::StrCat(
          "auth type ", auth,
          " takes the host's own credentials (the files in /tmp/aws.credentials) and assumes "
          "the role of the setting \"assumeRoleARN\"",
          Value(s.AssumeRoleARN));
    // Leaves the switch for the general text below, which also serves values outside the enum.
    case AuthType::kDefault:
      break;
  }
  return absl::StrCat("auth type ", auth,
                      " takes them from the plugin's environment (AWS_ACCESS_KEY_ID and "
                      "AWS_SECRET_ACCESS_KEY, the shared credentials file, web identity, or the "
                      "container's or EC2 instance's role): check what it provides there, or "
                      "choose another \"authType\"");
}

// ", then assumes the role of ..." when a role is assumed on top of the base credentials.
std::string RoleClause(const HintFacts& f) {
  const models::AthenaDataSourceSettings& s = f.settings;
  // For kTavolinAssumeRole the role is already named by CredentialsSource, and a second clause
  // would repeat it.
  if (s.AssumeRoleARN.empty() || s.AuthType == AuthType::kTavolinAssumeRole) return "";
  return absl::StrCat("; they then assume the role of the setting \"assumeRoleARN\"",
                      Value(s.AssumeRoleARN),
                      s.ExternalID.empty() ? "" : " with the setting \"externalId\"");
}

// Supplies the colon and the final stop itself, so a lead must come without punctuation at its
// end.
std::string CredentialsHint(const HintFacts& f, std::string_view lead, bool expired) {
  return absl::StrCat(std::string(lead), ": ", CredentialsSource(f, expired), RoleClause(f), ".");
}

std::string RoleAssumptionHint(const HintFacts& f) {
  const models::AthenaDataSourceSettings& s = f.settings;
  // Names the auth type and not the keys: the trust policy has to admit whoever those base
  // credentials belong to.
  std::string who = absl::StrCat("the credentials of auth type ", Quote(AuthName(s.AuthType)));
  return absl::StrCat(
      "The role assumption failed: check the setting \"assumeRoleARN\"", Value(s.AssumeRoleARN),
      s.ExternalID.empty() ? "" : " and the setting \"externalId\"",
      ", and that the role's trust policy lets ", who, " assume it",
      s.AuthType == AuthType::kTavolinAssumeRole ? " with the host's external ID" : "", ".");
}

// The AWS action of a refused call: from the service's own message ("... is not authorized to
// perform: athena:GetWorkGroup on resource ..."), else from the operation that was called.
std::string RefusedAction(std::string_view m, const std::optional<ServiceError>& se) {
  constexpr std::string_view kPerform = "not authorized to perform: ";
  if (size_t at = m.rfind(kPerform); at != std::string_view::npos) {
    std::string_view rest = m.substr(at + kPerform.size());
    // The action ends at a blank or comma: "not authorized to perform: athena:GetWorkGroup on
    // resource" gives "athena:GetWorkGroup". If nothing stands there, the called operation is used
    // instead.
    size_t end = 0;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != ',') ++end;
    if (end > 0) return std::string(rest.substr(0, end));
  }
  if (se && !se->service.empty() && !se->operation.empty()) {
    // Only the service is lowered, so "STS" and "AssumeRole" become "sts:AssumeRole", the exact
    // spelling AccessDeniedHint compares with.
    return absl::StrCat(Lower(se->service), ":", se->operation);
  }
  return "";
}

std::string AccessDeniedHint(std::string_view m, const std::optional<ServiceError>& se,
                             const HintFacts& f) {
  const models::AthenaDataSourceSettings& s = f.settings;
  const std::string action = RefusedAction(m, se);
  const std::string credentials =
      absl::StrCat("the credentials of auth type ", Quote(AuthName(s.AuthType)));
  // Handled first because at this point the role is not assumed yet: the refused party is the base
  // credentials, not the role.
  if (action == "sts:AssumeRole") {
    return absl::StrCat("AWS denied sts:AssumeRole of the role of the setting \"assumeRoleARN\"",
                        Value(s.AssumeRoleARN), " to ", credentials,
                        ": allow it in their IAM policy and in the role's trust policy",
                        s.ExternalID.empty() ? "" : " (with the setting \"externalId\")", " ",
                        kPermissions, ".");
  }
  // With a role configured, other calls are made as that role, so its policy is the one to change.
  const std::string who =
      s.AssumeRoleARN.empty()
          ? credentials
          : absl::StrCat("the role of the setting \"assumeRoleARN\"", Value(s.AssumeRoleARN));
  return absl::StrCat("AWS denied ", action.empty() ? "the call" : action, " to ", who,
                      ": allow it in their IAM policy ", kPermissions, ".");
}

bool IsOutputLocationFailure(std::string_view m) {
  // The message is lowered before the search, so the phrases in the list must be written in lower
  // case to match.
  const std::string lower = Lower(m);
  for (std::string_view s :
       {"unable to verify/create output bucket", "no output location provided",
        "location provided to save your query results is invalid",
        "access denied when writing output to url", "access denied when writing to location",
        "outputlocation is invalid"}) {
    if (Contains(lower, s)) return true;
  }
  return false;
}

std::string OutputLocationHint(const HintFacts& f) {
  const models::AthenaDataSourceSettings& s = f.settings;
  const std::string region = RegionInForce(f);
  // Without the setting the workgroup decides where results go, so the advice names the workgroup,
  // if one is set, and offers both remedies.
  if (s.OutputLocation.empty()) {
    return absl::StrCat(
        "Athena cannot write the query's results: the setting \"outputLocation\" is empty, so the "
        "result location of the workgroup",
        s.WorkGroup.empty() ? "" : " " + Quote(s.WorkGroup),
        " applies; set \"outputLocation\" to an s3://bucket/prefix/ the credentials may write, "
        "or fix the workgroup's result location.");
  }
  return absl::StrCat(
      "Athena cannot write the query's results to the setting \"outputLocation\"",
      Value(s.OutputLocation), ": its bucket must exist", region.empty() ? "" : " in " + region,
      " and the credentials need s3:GetBucketLocation and s3:PutObject on it ", kPermissions, ".");
}

// The network failure a message reports, as a short text ("connection refused"), or empty.
std::string NetworkFailure(std::string_view m) {
  // The order of the list decides, not the position in the message: a text with both "i/o timeout"
  // and "connection refused" reports the latter. Case matters here.
  for (std::string_view s : {"connection refused", "connection reset by peer", "no route to host",
                             "network is unreachable", "host is unreachable", "i/o timeout",
                             "timeout awaiting response headers"}) {
    if (Contains(m, s)) return std::string(s);
  }
  // Both parts are required, so "no such host" counts only when it comes with a failed lookup.
  if (Contains(m, "dial tcp: lookup ") && Contains(m, ": no such host")) {
    return "the name does not resolve";
  }
  // "tls: " counts only after a separator or, below, at the very start, not in the middle of other
  // text.
  for (std::string_view prefix : {": tls: ", ", tls: "}) {
    if (Contains(m, prefix)) return "the TLS handshake failed";
  }
  if (m.starts_with("tls: ")) return "the TLS handshake failed";
  return "";
}

// The "host:port" of "dial tcp HOST:PORT: ..." or "read tcp HOST:PORT: ...", when named.
std::string DialedAddress(std::string_view m) {
  for (std::string_view op : {"dial tcp ", "read tcp ", "write tcp "}) {
    size_t at = m.rfind(op);
    if (at == std::string_view::npos) continue;
    std::string_view rest = m.substr(at + op.size());
    size_t end = rest.find(": ");
    if (end != std::string_view::npos && end > 0 &&
        rest.substr(0, end).find(' ') == std::string_view::npos) {
      return std::string(rest.substr(0, end));
    }
  }
  return "";
}

bool IsLoopback(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

// The host of an http(s) URL, and whether it is https.
std::pair<std::string, bool> URLHost(std::string_view url) {
  const bool https = Lower(url.substr(0, 8)) == "https://";
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {"", https};
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User information goes before the port is cut, since it can contain a colon: "u:p@host" becomes
  // "host", while cutting at the last colon first would leave "u". When a part is absent the
  // search finds nothing and the text stays whole.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.rfind(':'));
  return {std::string(rest), https};
}

// The proxy variable of the environment that the transport uses for the host, or empty.
std::string EnvironmentProxy(const HintFacts& f, const std::string& host, bool https) {
  // Loopback hosts are reached directly whatever the variables say, and without a host there is
  // nothing to compare.
  if (host.empty() || IsLoopback(host)) return "";
  // Both spellings are read and their entries add up; one match in either exempts the host.
  for (std::string_view name : {"no_proxy", "NO_PROXY"}) {
    for (absl::string_view part : absl::StrSplit(Env(f, name), ',')) {
      std::string_view entry = TrimSpace(StdView(part));
      if (entry.starts_with('.')) entry.remove_prefix(1);
      if (entry.empty()) continue;
      // The dot put before the entry keeps matches on label borders: "corp" exempts "corp" and
      // "a.corp" but not "xcorp". A leading dot was removed above, so ".corp" acts the same.
      if (entry == "*" || host == entry || host.ends_with(absl::StrCat(".", std::string(entry)))) {
        return "";
      }
    }
  }
  std::initializer_list<std::string_view> https_names = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                                         "ALL_PROXY"};
  // Upper-case HTTP_PROXY is not looked up for plain http; in CGI programs that name is filled
  // from a request's Proxy header.
  std::initializer_list<std::string_view> http_names = {"http_proxy", "all_proxy", "ALL_PROXY"};
  // The first variable with a value wins, so https_proxy goes before ALL_PROXY when both are set.
  // The variable's name is returned, not its value.
  for (std::string_view name : https ? https_names : http_names) {
    if (!Env(f, name).empty()) return std::string(name);
  }
  return "";
}

std::string UnreachableHint(std::string_view m, std::string_view failure, const HintFacts& f) {
  const models::AthenaDataSourceSettings& s = f.settings;
  const std::string address = DialedAddress(m);
  const std::string what = absl::StrCat("The AWS endpoint", address.empty() ? "" : " " + address,
                                        " could not be reached (", std::string(failure), ")");
  // Checked ahead of the environment and the endpoint: with this proxy in use, it is the first hop
  // that can fail.
  if (f.secure_socks_proxy) {
    return absl::StrCat(what,
                        " through the host's secure SOCKS proxy of the setting "
                        "\"enableSecureSocksProxy\": check that proxy and the host's "
                        "TV_SECURE_SOCKS_DATASOURCE_PROXY_* configuration.");
  }
  // The value "default" counts as no endpoint.
  const bool endpoint_set = !s.Endpoint.empty() && s.Endpoint != "default";
  const std::string region = RegionInForce(f);
  // An endpoint with "-fips." is not used as the URL; it makes Resolve below look up the FIPS
  // endpoint of the region. If that fails, the URL and host stay empty, no environment proxy is
  // blamed and the last hint leaves out the host.
  std::string url = endpoint_set && !Contains(s.Endpoint, "-fips.") ? s.Endpoint : "";
  if (url.empty() && !region.empty()) {
    auto ep =
        aws::endpoints::Resolve("athena", {region, Contains(s.Endpoint, "-fips."), std::string()});
    if (ep.ok()) url = ep->URL;
  }
  auto [host, https] = URLHost(url);
  if (std::string proxy = EnvironmentProxy(f, host, https); !proxy.empty()) {
    return absl::StrCat(what, " through the proxy of the plugin's environment variable ", proxy,
                        ": check that proxy, or exempt ", host, " with NO_PROXY.");
  }
  if (endpoint_set) {
    // The hint ends up in messages shown to users, so a password inside the URL is masked first.
    return absl::StrCat(what, ": check the setting \"endpoint\"",
                        Value(RedactURLPassword(s.Endpoint)), ".");
  }
  return absl::StrCat(what, ": the data source's region comes from ", RegionSetting(f),
                      "; check that it names a region such as \"eu-west-1\"",
                      host.empty() ? "" : absl::StrCat(" and that the plugin can reach ", host),
                      ", or set \"endpoint\".");
}

}  // namespace

std::string Hint(std::string_view m, const HintFacts& f) {
  const models::AthenaDataSourceSettings& s = f.settings;
  const std::optional<ServiceError> se = LastServiceError(m);
  // Stays empty when no service error was parsed, and then matches none of the code lists below.
  const std::string code = se ? se->code : "";

  // Ahead of the access check, because a refused write of the results also speaks of denied
  // access, and the output location is the more useful thing to name.
  if (IsOutputLocationFailure(m)) return OutputLocationHint(f);

  // The phrase is tested as well, for refusals whose text does not parse as a service error.
  if (OneOf(code, {"AccessDeniedException", "AccessDenied"}) ||
      Contains(m, "is not authorized to perform")) {
    return AccessDeniedHint(m, se, f);
  }

  if (OneOf(code, {"ExpiredToken", "ExpiredTokenException"})) {
    return CredentialsHint(f, "AWS says the credentials have expired", /*expired=*/true);
  }
  if (OneOf(code, {"InvalidSignatureException", "UnrecognizedClientException",
                   "InvalidClientTokenId", "InvalidAccessKeyId", "SignatureDoesNotMatch"})) {
    // A code from the list was matched, so se holds a value. When STS refuses the call and a role
    // is set, the fault lies with the credentials that assume the role.
    if (se->service == "STS" && !s.AssumeRoleARN.empty()) {
      return CredentialsHint(f, "AWS refused the credentials that assume the role",
                             /*expired=*/false);
    }
    return CredentialsHint(f, "AWS refused the data source's credentials", /*expired=*/false);
  }

  if (Contains(m, "at 'workGroup' failed to satisfy constraint")) {
    return absl::StrCat("Athena needs a workgroup: check the setting \"workgroup\"",
                        Value(s.WorkGroup), ", such as \"primary\".");
  }
  if (auto wg = NameBetween(m, "WorkGroup ",
                            {" is not found", " was not found", " not found", " does not exist"})) {
    return absl::StrCat("Athena has no workgroup ", Quote(*wg),
                        RegionInForce(f).empty() ? "" : " in " + RegionInForce(f),
                        ": check the setting \"workgroup\"", Value(s.WorkGroup), ".");
  }
  if (auto catalog =
          NameBetween(m, "Catalog ", {" was not found", " does not exist", " not found"})) {
    return absl::StrCat("Athena has no data catalog ", Quote(*catalog),
                        ": check the setting \"catalog\"", Value(s.Catalog),
                        ", or the catalog the query names.");
  }
  // Databases are reported under either word, and "Schema" is tried first. "Schema sales does not
  // exist" gives "sales".
  std::optional<std::string> database = NameBetween(m, "Schema ", {" does not exist"});
  if (!database) {
    database = NameBetween(m, "Database ", {" not found", " was not found", " does not exist"});
  }
  if (database) {
    return absl::StrCat("Athena finds no database ", Quote(*database),
                        s.Catalog.empty() ? "" : " in the catalog " + Quote(s.Catalog),
                        ": check the setting \"database\"", Value(s.Database),
                        ", or the database the query names.");
  }

  const bool credentials_failed = Contains(m, "failed to retrieve credentials");
  const std::string failure = NetworkFailure(m);
  // A network failure of an AWS call, the role assumption's included; one of a credentials source
  // (the instance metadata service, a container endpoint) is the auth type's.
  if (!failure.empty() && (!credentials_failed || Contains(m, "operation error STS"))) {
    return UnreachableHint(m, failure, f);
  }
  if (credentials_failed) {
    // A failed role assumption arrives inside a credentials failure, so it is told apart here,
    // before the general advice.
    if (Contains(m, "failed to assume role")) return RoleAssumptionHint(f);
    return CredentialsHint(f, "The data source's AWS credentials could not be found",
                           /*expired=*/false);
  }
  return "";
}

// Never shortens the message: the data source's QueryData compares the sizes before and after to
// see whether a hint was added.
std::string WithHint(std::string message, const HintFacts& facts) {
  std::string hint = Hint(message, facts);
  if (hint.empty()) return message;
  // Has to come before back() below, which is undefined on an empty string.
  if (message.empty()) return hint;
  // The hint starts a sentence of its own.
  const char last = message.back();
  // "access denied" gets ". " before the hint; a message that already ends in '.', '!' or '?' gets
  // only a blank.
  return absl::StrCat(message, last == '.' || last == '!' || last == '?' ? " " : ". ", hint);
}

}  // namespace tv::athena
