// The AWS part of a data source's stored settings (JSON settings plus decrypted secrets) and the
// numeric auth type with its JSON names.
//
// Settings records are plain values: copy them freely; they are not safe for concurrent
// modification. The secrets (access key, secret key, session token, proxy password) never come
// from or go to the JSON settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sdk/backend/backend.h"
#include "simdjson.h"

namespace tv::aws::awsds {

// The auth type of a data source; its numbers are those of the settings' wire form. Values 0-4
// have names; any other number can be held (it comes from callers that fill it numerically) but
// has no name.
enum class AuthType : int {
  kDefault = 0,
  kSharedCreds = 1,
  kKeys = 2,
  kEC2IAMRole = 3,
  kTavolinAssumeRole = 4,
};

// "default", "credentials", "keys", "ec2_iam_role" or "tavolin_assume_role". A value outside 0-4
// is a programming error: throws std::logic_error "Unrecognized auth type %d".
std::string AuthTypeString(AuthType t);
// The name in double quotes (throws as AuthTypeString does).
std::string MarshalAuthTypeJSON(AuthType t);
// Reads a JSON string into *t: "credentials" and "sharedCreds" give 1, "keys" 2, "ec2_iam_role"
// 3, "tavolin_assume_role" 4 and every other name 0. A JSON value that is not a string fails;
// null leaves *t unchanged.
Error UnmarshalAuthTypeJSON(std::string_view json, AuthType* t);
Error UnmarshalAuthTypeJSON(simdjson::dom::element value, AuthType* t);

// One JSON key of a settings record and the function that stores its value. Setters fail with a
// type error for a value of the wrong JSON type; a null value leaves the field unchanged.
struct JSONField {
  std::string_view key;
  std::function<Error(simdjson::dom::element)> set;
};

// Decodes the JSON text as one object into fields: each member goes to the field whose key equals
// the member's name exactly, else to the first whose key equals it without regard to ASCII
// letter case; unknown members are ignored and a later duplicate replaces an earlier one. Every
// member is stored even after a type error; the first error is returned. Errors: the parser's
// message for text that is not JSON, "json: cannot unmarshal <type> into a settings object" for
// a JSON value that is not an object (null decodes nothing), and
// "json: cannot unmarshal <type> into field <key> of type <type>" for a member of the wrong type.
Error DecodeJSONObject(std::string_view json, const std::vector<JSONField>& fields);

// Setters for the common field types (a JSON string, a boolean, an optional boolean, a number
// that must fit the integer type).
std::function<Error(simdjson::dom::element)> StringField(std::string_view key, std::string* dst);
std::function<Error(simdjson::dom::element)> BoolField(std::string_view key, bool* dst);
std::function<Error(simdjson::dom::element)> OptionalBoolField(std::string_view key,
                                                               std::optional<bool>* dst);
std::function<Error(simdjson::dom::element)> Int32Field(std::string_view key, int32_t* dst);

// A region setting that names no region: empty or "default". Such a setting leaves the choice to
// the fallback: the host's default region for a data source, the shared configuration for a client.
bool IsDefaultRegion(std::string_view region);
// region, or fallback when region names none.
std::string RegionOr(std::string_view region, std::string_view fallback);

// The decrypted secret under key; empty text when it is missing.
std::string SecureValue(const backend::DataSourceInstanceSettings& config, const std::string& key);

struct AWSDatasourceSettings {
  std::string Profile;                                   // "profile"
  std::string Region;                                    // "region"
  awsds::AuthType AuthType = awsds::AuthType::kDefault;  // "authType"
  std::string AssumeRoleARN;                             // "assumeRoleARN"
  std::string ExternalID;                                // "externalId"
  std::string TavolinExternalID;                         // "tavolinExternalId", left out when empty
  std::optional<bool> UsePerDatasourceExternalID;  // "usePerDatasourceExternalId", left out when
                                                   // absent
  std::string Endpoint;                            // "endpoint"
  std::string DefaultRegion;                       // "defaultRegion"
  std::string ProxyType;                           // "proxyType": "env", "url" or "none"
  std::string ProxyUrl;                            // "proxyUrl"
  std::string ProxyUsername;                       // "proxyUsername"

  // Secrets: from the decrypted secrets "accessKey", "secretKey", "sessionToken",
  // "proxyPassword".
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;
  std::string ProxyPassword;

  // Fills the record: JSON settings longer than one byte are decoded (unknown keys ignored;
  // error "could not unmarshal DatasourceSettings json: %w"), an empty or "default" Region
  // becomes DefaultRegion, an empty Profile becomes the instance's Database, and the four secrets
  // are read (a missing secret gives empty text).
  Error Load(const backend::DataSourceInstanceSettings& config);

  // Appends the JSON keys of this record (bound to this object) to out, so that a record that
  // embeds this one decodes its own keys and these in one pass.
  void AppendJSONFields(std::vector<JSONField>* out);

  // The JSON form of the non-secret fields, in field order (throws as AuthType::String does for
  // an auth type without a name).
  std::string MarshalJSON() const;
};

}  // namespace tv::aws::awsds
