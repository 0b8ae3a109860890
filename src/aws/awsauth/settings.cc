/*
 * Names the auth type and derives the two cache identifiers of a Settings value. Hash and CacheKey
 * walk the same fields through one visitor, so they cannot disagree about which fields count; a
 * field that changes the resulting configuration has to be added there.
 */
#include "aws/awsauth/settings.h"

#include "absl/strings/str_cat.h"

namespace tv::aws::awsauth {
namespace {

constexpr uint64_t kFNVOffset = 14695981039346656037ull;
constexpr uint64_t kFNVPrime = 1099511628211ull;

void FNV(uint64_t* h, std::string_view bytes) {
  // FNV-1 multiplies before the xor. Reading bytes as unsigned char keeps values from 0x80 up from
  // being sign-extended into the high bits.
  for (unsigned char c : bytes) {
    *h *= kFNVPrime;
    *h ^= c;
  }
}

}  // namespace

std::string AuthTypeName(awsds::AuthType t) {
  switch (t) {
    case awsds::AuthType::kDefault:
      return kAuthTypeDefault;
    case awsds::AuthType::kSharedCreds:
      return kAuthTypeSharedCreds;
    case awsds::AuthType::kKeys:
      return kAuthTypeKeys;
    case awsds::AuthType::kEC2IAMRole:
      return kAuthTypeEC2IAMRole;
    case awsds::AuthType::kTavolinAssumeRole:
      return kAuthTypeTavolinAssumeRole;
  }
  // Reached by a numeric value that matches no enumerator.
  return kAuthTypeUnknown;
}

std::string Settings::GetAuthType() const {
  if (!AuthType.empty()) return AuthType;
  return AuthTypeName(LegacyAuthType);
}

namespace {

// Visits the fields that identify a configuration, in the order of Hash.
template <typename Fn>
void VisitKeyFields(const Settings& s, Fn fn) {
  // Using the effective name makes AuthType "keys" and an empty AuthType with legacy kKeys
  // identify the same configuration.
  fn(s.GetAuthType());
  fn(s.AccessKey);
  fn(s.SecretKey);
  fn(s.Region);
  fn(s.CredentialsPath);
  fn(s.CredentialsProfile);
  fn(s.AssumeRoleARN);
  fn(s.Endpoint);
  fn(s.ExternalID);
  fn(s.TavolinExternalID);
  const char flag = s.UsePerDatasourceExternalID.value_or(false) ? 1 : 0;
  fn(std::string_view(&flag, 1));
  // Absent settings add no fields, while present but empty ones add "0:0:0:0:" to the key; the
  // hash is equal in both cases.
  if (s.PerDatasourceProxySettings) {
    fn(s.PerDatasourceProxySettings->ProxyType);
    fn(s.PerDatasourceProxySettings->ProxyUrl);
    fn(s.PerDatasourceProxySettings->ProxyUsername);
    fn(s.PerDatasourceProxySettings->ProxyPassword);
  }
}

}  // namespace

uint64_t Settings::Hash() const {
  uint64_t h = kFNVOffset;
  VisitKeyFields(*this, [&h](std::string_view field) { FNV(&h, field); });
  return h;
}

std::string Settings::CacheKey() const {
  std::string key;
  VisitKeyFields(*this, [&key](std::string_view field) {
    // ("ab", "c") becomes "2:ab1:c" and ("a", "bc") becomes "1:a2:bc". The key holds secrets in
    // plain text, so it must not be logged.
    absl::StrAppend(&key, field.size(), ":");
    key.append(field.data(), field.size());
  });
  return key;
}

}  // namespace tv::aws::awsauth
