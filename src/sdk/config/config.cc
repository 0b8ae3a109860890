/*
 * Interprets the string key-value settings that the host sends, turning them into toggles, limits,
 * SQL defaults and proxy options on request. Nothing is parsed until an accessor is called, so a
 * bad value affects only the accessors that read it. Some accessors treat a missing key as an
 * error and look it up directly; others go through Get(), where missing and empty are the same. A
 * configuration travels with a call inside its Context.
 */
#include "sdk/config/config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/base64.h"
#include "core/text.h"
#include "sdk/log/log.h"

namespace tv::config {

namespace {

// Keeps empty pieces: "a,,b" gives three parts and empty text gives one empty part. Callers test
// for empty input first when they want no parts.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// The first PEM block of text: its type and decoded bytes, or nullopt when there is none.
struct PemBlock {
  std::string type;
  std::string bytes;
};
std::optional<PemBlock> DecodePem(std::string_view text) {
  // The BIO reads the caller's buffer without copying it, so text must stay alive until
  // BIO_free().
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  std::optional<PemBlock> out;
  if (ok == 1) out = PemBlock{name, std::string(reinterpret_cast<char*>(data), len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The decoded block may be a private key, so it is wiped as it is freed.
  if (data != nullptr) OPENSSL_clear_free(data, len);
  BIO_free(bio);
  ERR_clear_error();  // a failed read leaves entries that would confuse later TLS callers
  return out;
}

}  // namespace

FeatureToggles FeatureToggles::Parse(std::string_view value) {
  if (value.empty()) return FeatureToggles();
  std::vector<std::string> parts = Split(value, ',');
  return FeatureToggles(std::set<std::string>(parts.begin(), parts.end()));
}

const FeatureToggles& ProcessFeatureToggles() {
  // The environment is read on the first call only, so later changes to the variable have no
  // effect. The object is never destroyed, which keeps the returned reference valid during exit.
  static const FeatureToggles* toggles = [] {
    const char* v = std::getenv(kFeatureTogglesEnable);
    return new FeatureToggles(FeatureToggles::Parse(v ? v : ""));
  }();
  return *toggles;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // One sign has been removed by now, so a second one, as in "+-5", fails here, as do spaces and
  // decimal points.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value fits.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (mag > kMax + 1) return std::nullopt;
    // For "-9223372036854775808" the magnitude is kMax + 1, which int64_t cannot hold as a
    // positive number, so INT64_MIN is returned directly instead of by negation.
    return mag == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// Accepts just these spellings. Others, such as "yes" or "tRUE", give nullopt rather than false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::string TavolinCfg::Get(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? std::string() : it->second;
}

std::vector<std::string> TavolinCfg::Diff(const TavolinCfg& other) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) {
    auto it = other.values_.find(k);
    if (it == other.values_.end() || it->second != v) out.push_back(k);
  }
  // The first loop finds changed and removed keys, and this one finds added keys, so no key is
  // listed twice. Comparing {a:1, b:2} with {b:3, c:4} gives a, b, c.
  for (const auto& [k, v] : other.values_) {
    if (values_.count(k) == 0) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

FeatureToggles TavolinCfg::GetFeatureToggles() const {
  return FeatureToggles::Parse(Get(kFeatureTogglesEnable));
}

Result<std::string> TavolinCfg::AppURL() const {
  // A key that is present wins even when its value is empty; the environment variable counts only
  // when it is not empty.
  if (auto it = values_.find(kAppURL); it != values_.end()) return it->second;
  if (const char* env = std::getenv(kAppURL); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  return Error::New("app URL not set in config. A more recent version of Tavolin may be required");
}

Result<SQLConfig> TavolinCfg::SQL() const {
  struct Item {
    const char* key;
    const char* name;         // used in the "not set" text
    const char* invalid_msg;  // the whole "not a valid integer" text
    int64_t SQLConfig::*field;
  };
  // Each row ties a key to its error texts and to the field it fills. The rows are checked in
  // order and the first missing or invalid one ends the call, so a partly filled result is never
  // returned.
  static const Item kItems[] = {
      {kSQLMaxOpenConnsDefault, "SQLDatasourceMaxOpenConnsDefault",
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer",
       &SQLConfig::DefaultMaxOpenConns},
      {kSQLMaxIdleConnsDefault, "SQLDatasourceMaxIdleConnsDefault",
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer",
       &SQLConfig::DefaultMaxIdleConns},
      {kSQLMaxConnLifetimeSecondsDefault, "SQLDatasourceMaxConnLifetimeDefault",
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer",
       &SQLConfig::DefaultMaxConnLifetimeSeconds},
      {kSQLRowLimit, "RowLimit", "RowLimit in config is not a valid integer",
       &SQLConfig::RowLimit},
  };
  SQLConfig out;
  for (const Item& item : kItems) {
    auto it = values_.find(item.key);
    if (it == values_.end()) return Error::New(std::string(item.name) + " not set in config");
    std::optional<int64_t> v = ParseInt64(it->second);
    if (!v) return Error::New(item.invalid_msg);
    out.*item.field = *v;
  }
  return out;
}

// Unlike in SQL(), a missing limit is a success without a value; only a malformed one is an error.
Result<std::optional<int64_t>> TavolinCfg::SQLRowLimit() const {
  auto it = values_.find(kSQLRowLimit);
  if (it == values_.end()) return std::optional<int64_t>();
  std::optional<int64_t> v = ParseInt64(it->second);
  if (!v) return Error::New("RowLimit in config is not a valid integer");
  return v;
}

// A missing or malformed limit becomes 0 without an error, so callers cannot tell it from a
// configured 0.
int64_t TavolinCfg::ResponseLimit() const { return ParseInt64(Get(kResponseLimit)).value_or(0); }

Result<std::optional<ClientCfg>> TavolinCfg::Proxy() const {
  // Only the exact text "true" turns the proxy on. "1" or "True" does not, although ParseBool()
  // accepts both for the insecure flag below.
  if (Get(kProxyEnabled) != "true") return std::optional<ClientCfg>();
  ClientCfg c;
  if (std::string v = Get(kProxyAllowInsecure); !v.empty()) {
    std::optional<bool> b = ParseBool(v);
    if (!b) {
      Error cause = Errorf("parsing %s: invalid syntax", Quote(v));
      return Error::WithCauses(
          absl::StrFormat("parsing %s, value must be a boolean: %s", kProxyAllowInsecure,
                          cause.Text()),
          {cause});
    }
    c.AllowInsecure = *b;
  }
  // Certificate contents are separated by commas, whereas the certificate paths further down are
  // separated by spaces.
  if (std::string v = Get(kProxyRootCACertVals); !v.empty()) c.RootCAsVals = Split(v, ',');
  c.ClientCert = Get(kProxyClientCert);
  c.ClientCertVal = Get(kProxyClientCertVal);
  c.ClientKey = Get(kProxyClientKey);
  c.ClientKeyVal = Get(kProxyClientKeyVal);
  // An empty value means no paths rather than one empty path.
  if (std::string v = Get(kProxyRootCACert); !v.empty()) c.RootCAs = Split(v, ' ');
  c.ProxyAddress = Get(kProxyAddress);
  c.ServerName = Get(kProxyServerName);
  return std::optional<ClientCfg>(std::move(c));
}

// Gives the Base64 form of the SHA-256 digest of the decoded client key, so differences in PEM
// line wrapping do not change it. No key, or one that cannot be used, gives an empty string.
std::string TavolinCfg::ProxyHash() const {
  std::string key = Get(kProxyClientKeyVal);
  if (key.empty()) return "";
  std::optional<PemBlock> block = DecodePem(key);
  if (!block) {
    log::DefaultLogger()->Warn("ProxyHash(): key contents are not PEM-encoded");
    return "";
  }
  // The label must match exactly, so a block marked "RSA PRIVATE KEY" is turned down.
  if (block->type != "PRIVATE KEY") {
    log::DefaultLogger()->Warn("ProxyHash(): key contents are not PEM-encoded private key");
    return "";
  }
  if (block->bytes.size() < 3) {
    log::DefaultLogger()->Warn("ProxyHash(): key contents too short");
    return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(block->bytes.data(), block->bytes.size(), digest, &n, EVP_sha256(), nullptr) !=
      1) {
    ERR_clear_error();
    return "";
  }
  // The digest is finished, so the decoded key can be wiped. OPENSSL_cleanse is used because a
  // plain memset before destruction may be optimized away.
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

Result<int64_t> TavolinCfg::ConcurrentQueryCount() const {
  auto it = values_.find(kConcurrentQueryCount);
  if (it == values_.end()) return Error::New("ConcurrentQueryCount not set in config");
  std::optional<int64_t> v = ParseInt64(it->second);
  if (!v) return Error::New("ConcurrentQueryCount cannot be converted to integer");
  return *v;
}

Result<std::string> TavolinCfg::UserFacingDefaultError() const {
  auto it = values_.find(kUserFacingDefaultError);
  if (it == values_.end()) return Error::New("UserFacingDefaultError not set in config");
  return it->second;
}

OpenFeatureConfig TavolinCfg::OpenFeature() const {
  return OpenFeatureConfig{Get(kOpenFeatureProviderURL), Get(kOpenFeatureProviderType),
                           Get(kOpenFeatureCacheTTL), Get(kOpenFeatureContext)};
}

// Storing and looking up must use the same key object, so one is created on first use and kept for
// the life of the process.
const ContextKey<TavolinCfg>& TavolinCfgKey() {
  static const auto* k = new ContextKey<TavolinCfg>();
  return *k;
}

Context WithTavolinCfg(const Context& ctx, TavolinCfg cfg) {
  return ctx.WithValue(TavolinCfgKey(), std::move(cfg));
}

const TavolinCfg* LookupTavolinCfg(const Context& ctx) { return ctx.Value(TavolinCfgKey()); }

}  // namespace tv::config
