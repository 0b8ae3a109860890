/*
 * Converts a data source's stored settings between JSON and AWSDatasourceSettings. Load builds a
 * table that pairs JSON keys with setters, and DecodeJSONObject walks the document and calls the
 * matching setter, which writes straight into the settings object. Only after that are the region
 * and profile fallbacks applied and the secrets copied from the decrypted map. MarshalJSON writes
 * the same keys back without the secrets.
 */
#include "aws/awsds/settings.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "core/json_read.h"
#include "core/json_writer.h"

namespace tv::aws::awsds {

namespace {

Error TypeError(simdjson::dom::element v, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", json::TypeName(v), key, type);
}

// Gives an empty view for a non-string. The view points into the parser's memory, so it must be
// copied before the parser is reused or destroyed.
std::string_view Str(simdjson::dom::element v) {
  std::string_view s;
  if (v.get_string().get(s)) return std::string_view();
  return s;
}

}  // namespace

std::string AuthTypeString(AuthType t) {
  switch (t) {
    case AuthType::kDefault:
      return "default";
    case AuthType::kSharedCreds:
      return "credentials";
    case AuthType::kKeys:
      return "keys";
    case AuthType::kEC2IAMRole:
      return "ec2_iam_role";
    case AuthType::kTavolinAssumeRole:
      return "tavolin_assume_role";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  throw std::logic_error(absl::StrFormat("Unrecognized auth type %d", static_cast<int>(t)));
}

std::string MarshalAuthTypeJSON(AuthType t) {
  std::string out;
  JsonWriter::AppendQuoted(&out, AuthTypeString(t));
  return out;
}

// Null leaves *t alone and an unknown name selects kDefault rather than failing. Both
// "credentials" and "sharedCreds" are read as kSharedCreds, which AuthTypeString writes as
// "credentials".
Error UnmarshalAuthTypeJSON(simdjson::dom::element value, AuthType* t) {
  if (value.is_null()) return Error();
  if (!value.is_string()) {
    return Errorf("json: cannot unmarshal %s into a value of type string", json::TypeName(value));
  }
  std::string_view name = Str(value);
  if (name == "credentials" || name == "sharedCreds") {
    *t = AuthType::kSharedCreds;
  } else if (name == "keys") {
    *t = AuthType::kKeys;
  } else if (name == "ec2_iam_role") {
    *t = AuthType::kEC2IAMRole;
  } else if (name == "tavolin_assume_role") {
    *t = AuthType::kTavolinAssumeRole;
  } else {
    *t = AuthType::kDefault;
  }
  return Error();
}

Error UnmarshalAuthTypeJSON(std::string_view text, AuthType* t) {
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, text);
  if (!doc.ok()) return doc.error();
  return UnmarshalAuthTypeJSON(doc.value(), t);
}

// Applies the setters to the members in document order, so when a key is repeated the last valid
// value wins. A null document changes nothing, and keys without a setter are ignored.
Error DecodeJSONObject(std::string_view text, const std::vector<JSONField>& fields) {
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, text);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return Error();
  simdjson::dom::object obj;
  if (doc->get_object().get(obj)) {
    return Errorf("json: cannot unmarshal %s into a settings object", json::TypeName(*doc));
  }
  Error first;
  for (auto member : obj) {
    std::string_view key = member.key;
    const JSONField* target = nullptr;
    // An exact match is searched through the whole table before case is ignored, so "REGION" still
    // reaches "region" but cannot displace a field spelled exactly that way.
    for (const JSONField& f : fields) {
      if (f.key == key) {
        target = &f;
        break;
      }
    }
    if (!target) {
      for (const JSONField& f : fields) {
        if (absl::EqualsIgnoreCase(absl::string_view(f.key.data(), f.key.size()),
                                   absl::string_view(key.data(), key.size()))) {
          target = &f;
          break;
        }
      }
    }
    if (!target || !target->set) continue;
    // Decoding goes on after a failure and keeps only the first error: {"profile": 1, "region":
    // "us-east-1"} stores the region and returns the error for profile.
    if (Error e = target->set(member.value); e && !first) first = e;
  }
  return first;
}

// The returned function holds the destination pointer and a view of the key, so both must outlive
// it; AppendJSONFields passes literals and members.
std::function<Error(simdjson::dom::element)> StringField(std::string_view key, std::string* dst) {
  return [key, dst](simdjson::dom::element v) -> Error {
    if (v.is_null()) return Error();
    if (!v.is_string()) return TypeError(v, key, "string");
    *dst = std::string(Str(v));
    return Error();
  };
}

std::function<Error(simdjson::dom::element)> BoolField(std::string_view key, bool* dst) {
  return [key, dst](simdjson::dom::element v) -> Error {
    if (v.is_null()) return Error();
    // Decoded into a local first, so a value of the wrong type leaves *dst untouched.
    bool b = false;
    if (v.get_bool().get(b)) return TypeError(v, key, "bool");
    *dst = b;
    return Error();
  };
}

std::function<Error(simdjson::dom::element)> OptionalBoolField(std::string_view key,
                                                               std::optional<bool>* dst) {
  return [key, dst](simdjson::dom::element v) -> Error {
    // Null clears the value here, whereas in BoolField it keeps the previous one.
    if (v.is_null()) {
      dst->reset();
      return Error();
    }
    bool b = false;
    if (v.get_bool().get(b)) return TypeError(v, key, "bool");
    *dst = b;
    return Error();
  };
}

std::function<Error(simdjson::dom::element)> Int32Field(std::string_view key, int32_t* dst) {
  return [key, dst](simdjson::dom::element v) -> Error {
    if (v.is_null()) return Error();
    int64_t n = 0;
    // The order matters: n is filled by get before the range tests read it. 2147483648 fits int64
    // but exceeds the int32 maximum, and 1.5 is not an int64; both give the error that quotes the
    // number, while a string gives the plain type error.
    if (!v.is_int64() || v.get_int64().get(n) || n < std::numeric_limits<int32_t>::min() ||
        n > std::numeric_limits<int32_t>::max()) {
      if (v.is_number()) {
        return Errorf("json: cannot unmarshal number %s into field %s of type int32",
                      json::Minify(v), key);
      }
      return TypeError(v, key, "int32");
    }
    *dst = static_cast<int32_t>(n);
    return Error();
  };
}

std::string SecureValue(const backend::DataSourceInstanceSettings& config, const std::string& key) {
  // A missing key and a stored empty value look the same to the caller.
  auto it = config.DecryptedSecureJSONData.find(key);
  return it == config.DecryptedSecureJSONData.end() ? std::string() : it->second;
}

// The setters capture this or the addresses of its members, so the table may be used only while
// this object exists at the same address.
void AWSDatasourceSettings::AppendJSONFields(std::vector<JSONField>* out) {
  out->push_back({"profile", StringField("profile", &Profile)});
  out->push_back({"region", StringField("region", &Region)});
  out->push_back({"authType", [this](simdjson::dom::element v) -> Error {
                    // Checked here as well so that the error names the field, which
                    // UnmarshalAuthTypeJSON cannot do.
                    if (!v.is_null() && !v.is_string()) return TypeError(v, "authType", "string");
                    return UnmarshalAuthTypeJSON(v, &AuthType);
                  }});
  out->push_back({"assumeRoleARN", StringField("assumeRoleARN", &AssumeRoleARN)});
  out->push_back({"externalId", StringField("externalId", &ExternalID)});
  out->push_back({"tavolinExternalId", StringField("tavolinExternalId", &TavolinExternalID)});
  out->push_back({"usePerDatasourceExternalId",
                  OptionalBoolField("usePerDatasourceExternalId", &UsePerDatasourceExternalID)});
  out->push_back({"endpoint", StringField("endpoint", &Endpoint)});
  out->push_back({"defaultRegion", StringField("defaultRegion", &DefaultRegion)});
  out->push_back({"proxyType", StringField("proxyType", &ProxyType)});
  out->push_back({"proxyUrl", StringField("proxyUrl", &ProxyUrl)});
  out->push_back({"proxyUsername", StringField("proxyUsername", &ProxyUsername)});
}

bool IsDefaultRegion(std::string_view region) { return region.empty() || region == "default"; }

// Both "" and "default" select the fallback: RegionOr("default", "us-west-2") gives "us-west-2".
// The fallback is returned as it is, even when empty.
std::string RegionOr(std::string_view region, std::string_view fallback) {
  return std::string(IsDefaultRegion(region) ? fallback : region);
}

Error AWSDatasourceSettings::Load(const backend::DataSourceInstanceSettings& config) {
  // The shortest object, "{}", has two characters, so shorter text is treated as no settings at
  // all.
  if (config.JSONData.size() > 1) {
    std::vector<JSONField> fields;
    AppendJSONFields(&fields);
    // On an error the fields decoded so far stay set, but the fallbacks and secrets below are not
    // applied.
    if (Error e = DecodeJSONObject(config.JSONData, fields)) {
      return Wrap(e, "could not unmarshal DatasourceSettings json");
    }
  }
  // Must follow the decoding, because both regions come from the JSON and may appear there in
  // either order.
  Region = RegionOr(Region, DefaultRegion);
  if (Profile.empty()) Profile = config.Database;
  // Secrets are assigned unconditionally, so a key missing from the map clears an earlier value.
  AccessKey = SecureValue(config, "accessKey");
  SecretKey = SecureValue(config, "secretKey");
  SessionToken = SecureValue(config, "sessionToken");
  ProxyPassword = SecureValue(config, "proxyPassword");
  return Error();
}

std::string AWSDatasourceSettings::MarshalJSON() const {
  JsonWriter w;
  w.BeginObject();
  w.Key("profile").String(Profile);
  // After Load this is the resolved region, so a stored "default" is written as the default region
  // that replaced it.
  w.Key("region").String(Region);
  w.Key("authType").Raw(MarshalAuthTypeJSON(AuthType));
  w.Key("assumeRoleARN").String(AssumeRoleARN);
  w.Key("externalId").String(ExternalID);
  if (!TavolinExternalID.empty()) w.Key("tavolinExternalId").String(TavolinExternalID);
  // Tests whether a value is present, not what it is: an explicit false is written, and only an
  // unset option is left out.
  if (UsePerDatasourceExternalID) {
    w.Key("usePerDatasourceExternalId").Bool(*UsePerDatasourceExternalID);
  }
  w.Key("endpoint").String(Endpoint);
  w.Key("defaultRegion").String(DefaultRegion);
  w.Key("proxyType").String(ProxyType);
  w.Key("proxyUrl").String(ProxyUrl);
  w.Key("proxyUsername").String(ProxyUsername);
  w.EndObject();
  return w.Take();
}

}  // namespace tv::aws::awsds
