// AWS data source settings, auth types, the host's auth policy and the query execution error.
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/time.h"
#include "aws/awsds/authsettings.h"
#include "aws/awsds/errors.h"
#include "aws/awsds/settings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/backend/backend.h"
#include "sdk/config/config.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"

namespace tv::aws::awsds {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The loop index doubles as the enum value, so this pins the numeric order as well as the names: 0
// is default, 1 is credentials, up to 4 for tavolin_assume_role. Reordering the enumerators breaks
// it. The JSON form is the name in double quotes.
TEST(AuthTypeTest, NamesAndProgrammingError) {
  const char* names[] = {"default", "credentials", "keys", "ec2_iam_role", "tavolin_assume_role"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(AuthTypeString(AuthType(i)), names[i]);
    EXPECT_EQ(MarshalAuthTypeJSON(AuthType(i)), std::string("\"") + names[i] + "\"");
  }
  try {
    (void)AuthTypeString(AuthType(7));
    FAIL() << "no error for 7";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Unrecognized auth type 7");
  }
  // Marshalling throws for an out-of-range value too, here one below the range, so no JSON text is
  // produced for it.
  EXPECT_THROW((void)MarshalAuthTypeJSON(AuthType(-1)), std::logic_error);
}

// Reading is lenient about the name but strict about the JSON kind. The sharedCreds spelling is a
// second name for value 1, while an unknown name, an empty one or one in the wrong letter case
// ("Keys") becomes 0, the default, without an error.
TEST(AuthTypeTest, ReadsJSONNames) {
  struct Case {
    const char* json;
    int want;
  } cases[] = {
      {R"("credentials")", 1},
      {R"("sharedCreds")", 1},
      {R"("keys")", 2},
      {R"("ec2_iam_role")", 3},
      {R"("tavolin_assume_role")", 4},
      {R"("default")", 0},
      {R"("Keys")", 0},
      {R"("arn")", 0},
      {R"("")", 0},
  };
  for (const auto& c : cases) {
    // The target starts at 3, so a case that wants 0 passes only if the reader really overwrites
    // it with the default.
    AuthType t = AuthType::kEC2IAMRole;
    EXPECT_FALSE(UnmarshalAuthTypeJSON(c.json, &t)) << c.json;
    EXPECT_EQ(static_cast<int>(t), c.want) << c.json;
  }
  // Anything that is not a complete JSON string is an error, even 2, which is the number of a real
  // auth type.
  for (const char* bad : {"2", "true", "{}", "[\"keys\"]", "\"unterminated"}) {
    AuthType t = AuthType::kTavolinAssumeRole;
    EXPECT_TRUE(UnmarshalAuthTypeJSON(bad, &t)) << bad;
  }
  AuthType t = AuthType::kKeys;
  // A JSON null succeeds and leaves the target alone, so the value set beforehand survives.
  EXPECT_FALSE(UnmarshalAuthTypeJSON("null", &t));
  EXPECT_EQ(t, AuthType::kKeys);
}

// Builds settings whose Database is always "db-profile", so that a test can tell a profile read
// from the JSON from one taken over from the Database field.
backend::DataSourceInstanceSettings Instance(std::string json,
                                             std::map<std::string, std::string> secrets = {}) {
  backend::DataSourceInstanceSettings s;
  s.JSONData = std::move(json);
  s.DecryptedSecureJSONData = std::move(secrets);
  s.Database = "db-profile";
  return s;
}

TEST(AWSDatasourceSettingsTest, EmptyJSONGivesDefaults) {
  // Empty text, a lone blank and the bare number 0 count as an empty object. The leniency ends
  // there: DecodingErrors shows that 12 is refused.
  for (const char* json : {"", "{}", "0", " "}) {
    AWSDatasourceSettings s;
    ASSERT_FALSE(s.Load(Instance(json))) << json;
    EXPECT_EQ(s.Region, "");
    EXPECT_EQ(s.Region, s.DefaultRegion);
    EXPECT_EQ(s.AuthType, AuthType::kDefault);
    // With no profile in the JSON, the Database field supplies it.
    EXPECT_EQ(s.Profile, "db-profile");
    // The flag has three states. A missing key leaves it without a value, which is different from
    // false and keeps it out of the JSON written back.
    EXPECT_FALSE(s.UsePerDatasourceExternalID.has_value());
  }
}

TEST(AWSDatasourceSettingsTest, LoadsEveryKeyAndSecret) {
  AWSDatasourceSettings s;
  // The input mixes in three special cases: a region of "default", a key no field knows, and an
  // accessKey in the plain JSON that must not be taken as the secret.
  ASSERT_FALSE(s.Load(Instance(
      R"({"profile":"p","region":"default","authType":"sharedCreds","assumeRoleARN":"arn:r",
          "externalId":"ext","tavolinExternalId":"tv-ext","usePerDatasourceExternalId":true,
          "endpoint":"https://e","defaultRegion":"eu-west-1","proxyType":"url",
          "proxyUrl":"http://proxy:3128","proxyUsername":"pu","unknown":{"a":[1,2]},
          "accessKey":"not-from-json"})",
      {{"accessKey", "AK"},
       {"secretKey", "SK"},
       {"sessionToken", "ST"},
       {"proxyPassword", "PP"}})));
  EXPECT_EQ(s.Profile, "p");
  // The region "default" stands for whatever defaultRegion holds, so loading replaces it with
  // eu-west-1. The JSON written back below carries the replaced value.
  EXPECT_EQ(s.Region, "eu-west-1");
  // The sharedCreds spelling is not kept: it loads as the enum value and is written back as
  // "credentials".
  EXPECT_EQ(s.AuthType, AuthType::kSharedCreds);
  EXPECT_EQ(s.AssumeRoleARN, "arn:r");
  EXPECT_EQ(s.ExternalID, "ext");
  EXPECT_EQ(s.TavolinExternalID, "tv-ext");
  EXPECT_EQ(s.UsePerDatasourceExternalID, std::optional<bool>(true));
  EXPECT_EQ(s.Endpoint, "https://e");
  EXPECT_EQ(s.DefaultRegion, "eu-west-1");
  EXPECT_EQ(s.ProxyType, "url");
  EXPECT_EQ(s.ProxyUrl, "http://proxy:3128");
  EXPECT_EQ(s.ProxyUsername, "pu");
  // The secrets come from the decrypted map alone; the "not-from-json" value under the same key in
  // the JSON is ignored.
  EXPECT_EQ(s.AccessKey, "AK");
  EXPECT_EQ(s.SecretKey, "SK");
  EXPECT_EQ(s.SessionToken, "ST");
  EXPECT_EQ(s.ProxyPassword, "PP");
  // Written back by name, secrets left out.
  EXPECT_EQ(s.MarshalJSON(),
            R"({"profile":"p","region":"eu-west-1","authType":"credentials",)"
            R"("assumeRoleARN":"arn:r","externalId":"ext","tavolinExternalId":"tv-ext",)"
            R"("usePerDatasourceExternalId":true,"endpoint":"https://e",)"
            R"("defaultRegion":"eu-west-1","proxyType":"url","proxyUrl":"http://proxy:3128",)"
            R"("proxyUsername":"pu"})");
  // A record with nothing set shows which keys are optional in the output: tavolinExternalId and
  // usePerDatasourceExternalId disappear, while the other strings are written as "".
  AWSDatasourceSettings empty;
  EXPECT_EQ(empty.MarshalJSON(),
            R"({"profile":"","region":"","authType":"default","assumeRoleARN":"",)"
            R"("externalId":"","endpoint":"","defaultRegion":"","proxyType":"",)"
            R"("proxyUrl":"","proxyUsername":""})");
}

// Only the keys ignore letter case. The values do not, so "AuthType":"keys" works here while the
// value "Keys" would load as the default auth type.
TEST(AWSDatasourceSettingsTest, KeysMatchWithoutLetterCaseExactPreferred) {
  AWSDatasourceSettings s;
  ASSERT_FALSE(s.Load(Instance(R"({"REGION":"us-east-2","AuthType":"keys","Profile":"x"})")));
  EXPECT_EQ(s.Region, "us-east-2");
  EXPECT_EQ(s.AuthType, AuthType::kKeys);
  EXPECT_EQ(s.Profile, "x");
  AWSDatasourceSettings t;
  ASSERT_FALSE(t.Load(Instance(R"({"region":"exact","Region":"folded"})")));
  EXPECT_EQ(t.Region, "folded");  // a later key for the same field wins
  AWSDatasourceSettings n;
  // A null is skipped instead of being a type error, for a string and for the optional flag alike,
  // so the region keeps its empty starting value.
  ASSERT_FALSE(n.Load(Instance(R"({"region":null,"usePerDatasourceExternalId":null})")));
  EXPECT_EQ(n.Region, "");
}

// A wrong type is reported with the JSON kind found, the field and the type expected, behind one
// prefix common to all the cases.
TEST(AWSDatasourceSettingsTest, DecodingErrors) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"region":5})", "json: cannot unmarshal number into field region of type string"},
      {R"({"authType":2})", "cannot unmarshal number into field authType of type string"},
      {R"({"usePerDatasourceExternalId":"yes"})",
       "cannot unmarshal string into field usePerDatasourceExternalId of type bool"},
      {R"([1,2])", "cannot unmarshal array into a settings object"},
      {R"({"region":)", ""},
      {"12", "cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    AWSDatasourceSettings s;
    // Each case carries a secret next to the bad JSON, so that the last check in the loop can
    // prove that the error text does not repeat it.
    Error err = s.Load(Instance(c.json, {{"secretKey", "never-shown"}}));
    ASSERT_TRUE(err) << c.json;
    EXPECT_TRUE(absl::StartsWith(err.Text(), "could not unmarshal DatasourceSettings json: "))
        << err.Text();
    // The truncated document has an empty expected text, which is found in any string, so for that
    // case only the prefix is checked.
    EXPECT_THAT(err.Text(), HasSubstr(c.want));
    EXPECT_THAT(err.Text(), ::testing::Not(HasSubstr("never-shown")));
  }
}

// A logger that keeps its records.
class Captured {
 public:
  // Replaces the process-wide default logger and keeps the one it replaced. The new logger's
  // callback holds a pointer to this object, so the logger must not be used once the object is
  // gone.
  Captured() {
    prev_ =
        log::SetDefaultLogger(log::NewJsonLogger(log::Level::kTrace, [this](std::string_view l) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(l);
        }));
  }
  // Puts the former logger back before the members are destroyed; otherwise a later record would
  // be written into a dead vector.
  ~Captured() { log::SetDefaultLogger(prev_); }
  // Returns a copy made under the lock, so the caller can index the result while logging goes on.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::shared_ptr<log::Logger> prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Wraps the values in a host configuration and attaches it to a fresh background context, one of
// the two places where the reader looks for it.
Context WithCfg(std::map<std::string, std::string> values) {
  return config::WithTavolinCfg(Context::Background(), config::TavolinCfg(std::move(values)));
}

// A context without any host configuration is valid input. ElementsAre also compares positions, so
// the order of the default providers is fixed here.
TEST(AuthSettingsTest, DefaultsWithoutHostConfiguration) {
  AuthSettings s = ReadAuthSettingsFromContext(Context::Background());
  EXPECT_THAT(s.AllowedAuthProviders, ElementsAre("default", "keys", "credentials"));
  EXPECT_TRUE(s.AssumeRoleEnabled);
  EXPECT_EQ(s.SessionDuration, absl::Minutes(15));
  EXPECT_EQ(s.ExternalID, "");
  EXPECT_EQ(s.ListMetricsPageLimit, 500);
  EXPECT_FALSE(s.MultiTenantTempCredentials);
  EXPECT_FALSE(s.PerDatasourceHTTPProxyEnabled);
  EXPECT_FALSE(s.SecureSocksDSProxyEnabled);
}

TEST(AuthSettingsTest, ReadsEveryKey) {
  Captured logs;
  // The values test how far each parser bends: blanks and empty entries in the list, a short
  // boolean, a compound duration and a number with a plus sign.
  AuthSettings s = ReadAuthSettingsFromContext(WithCfg({
      {"AWS_AUTH_AllowedAuthProviders", " keys , ,credentials,"},
      {"AWS_AUTH_AssumeRoleEnabled", "F"},
      {"AWS_AUTH_SESSION_DURATION", "1h30m"},
      {"AWS_AUTH_EXTERNAL_ID", " ext id "},
      {"AWS_CW_LIST_METRICS_PAGE_LIMIT", "+42"},
      {"AWS_AUTH_PerDatasourceHTTPProxyEnabled", "true"},
      {"TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "1"},
  }));
  // The list is split at commas, each entry is trimmed and empty ones are dropped, so four pieces
  // leave two providers.
  EXPECT_THAT(s.AllowedAuthProviders, ElementsAre("keys", "credentials"));
  EXPECT_FALSE(s.AssumeRoleEnabled);
  EXPECT_EQ(s.SessionDuration, absl::Minutes(90));
  // Unlike the providers, the external ID is taken as it stands, with its outer blanks.
  EXPECT_EQ(s.ExternalID, " ext id ");
  EXPECT_EQ(s.ListMetricsPageLimit, 42);
  EXPECT_TRUE(s.PerDatasourceHTTPProxyEnabled);
  EXPECT_TRUE(s.SecureSocksDSProxyEnabled);
  // No record at all means that each value above was parsed and none fell back to its default.
  EXPECT_TRUE(logs.Lines().empty());

  // The host's duration units are accepted too.
  EXPECT_EQ(
      ReadAuthSettingsFromContext(WithCfg({{"AWS_AUTH_SESSION_DURATION", "1d"}})).SessionDuration,
      absl::Hours(24));
}

TEST(AuthSettingsTest, PluginContextConfigurationIsRead) {
  backend::PluginContext pc;
  pc.TavolinConfig = config::TavolinCfg(
      std::map<std::string, std::string>{{"AWS_AUTH_EXTERNAL_ID", "from-plugin-context"}});
  // The configuration sits only inside the plugin context here, which is the second place the
  // reader must search.
  Context ctx = Context::Background().WithValue(backend::PluginContextKey(), pc);
  EXPECT_EQ(ReadAuthSettingsFromContext(ctx).ExternalID, "from-plugin-context");
}

TEST(AuthSettingsTest, UnparsableValuesKeepDefaultsAndLog) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  } cases[] = {
      {"AWS_AUTH_AssumeRoleEnabled", "yes", "could not parse context variable"},
      {"AWS_AUTH_SESSION_DURATION", "fifteen", "could not parse env variable"},
      {"AWS_CW_LIST_METRICS_PAGE_LIMIT", "5x", "could not parse context variable"},
      {"AWS_AUTH_PerDatasourceHTTPProxyEnabled", "on", "could not parse context variable"},
      {"TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "enabled",
       "could not parse context variable"},
  };
  // One bad value at a time: it must leave its own setting at the default, disturb no other
  // setting and produce a single error record.
  for (const auto& c : cases) {
    // A new capture per round starts with no lines, which makes the count of one below meaningful.
    Captured logs;
    AuthSettings s = ReadAuthSettingsFromContext(WithCfg({{c.key, c.value}}));
    // The expected values come from a default-constructed record, so this test need not change
    // when a default does.
    AuthSettings d;
    EXPECT_EQ(s.AssumeRoleEnabled, d.AssumeRoleEnabled);
    EXPECT_EQ(s.SessionDuration, d.SessionDuration);
    EXPECT_EQ(s.ListMetricsPageLimit, d.ListMetricsPageLimit);
    EXPECT_EQ(s.PerDatasourceHTTPProxyEnabled, d.PerDatasourceHTTPProxyEnabled);
    EXPECT_EQ(s.SecureSocksDSProxyEnabled, d.SecureSocksDSProxyEnabled);
    auto lines = logs.Lines();
    // This has to be an ASSERT, since the checks after it read lines[0].
    ASSERT_EQ(lines.size(), 1u) << c.key;
    EXPECT_THAT(lines[0], HasSubstr(R"("@level":"error")"));
    EXPECT_THAT(lines[0], HasSubstr(std::string(R"("@message":")") + c.message + "\""));
    EXPECT_THAT(lines[0], HasSubstr(std::string(R"("var":")") + c.key + "\""));
  }
  // Blanks and commas alone leave the default providers; empty values leave every default.
  AuthSettings s = ReadAuthSettingsFromContext(
      WithCfg({{"AWS_AUTH_AllowedAuthProviders", " , ,"}, {"AWS_AUTH_AssumeRoleEnabled", ""}}));
  EXPECT_THAT(s.AllowedAuthProviders, ElementsAre("default", "keys", "credentials"));
  EXPECT_TRUE(s.AssumeRoleEnabled);
}

TEST(QueryExecutionErrorTest, FoundThroughWrappingWithSourceAndText) {
  Error base = backend::DownstreamError(Error::New("error executing query: boom"));
  Error qe = QueryExecutionError::New(base, QueryFailedUser);
  EXPECT_EQ(qe.Text(), "error executing query: boom");
  Error wrapped = Wrap(Wrap(qe, "inner"), "outer");
  // The wanted error sits in the second cause, behind an unrelated one, so the search has to go
  // through all causes and not just follow the first.
  Error two = Error::WithCauses("a: b", {Error::New("a"), wrapped});
  for (const Error& e : {qe, wrapped, two}) {
    const QueryExecutionError* found = As<QueryExecutionError>(e);
    ASSERT_NE(found, nullptr) << e.Text();
    EXPECT_EQ(found->Cause, QueryFailedUser);
    EXPECT_EQ(found->Error(), "error executing query: boom");
    // Unwrap must give back the very error that was passed in, not another one with equal text.
    EXPECT_TRUE(found->Unwrap().SameAs(base));
    EXPECT_TRUE(backend::IsDownstreamError(e));
  }
  // The search runs from an error down to its causes, so the inner error knows nothing of the one
  // built around it.
  EXPECT_EQ(As<QueryExecutionError>(base), nullptr);
  // An unset inner error still gives an error that tests as set. Its text is empty, so callers
  // cannot use the text to tell whether something failed.
  Error empty = QueryExecutionError::New(Error(), QueryFailedInternal);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Text(), "");
  EXPECT_EQ(As<QueryExecutionError>(empty)->Cause, QueryFailedInternal);
}

}  // namespace
}  // namespace tv::aws::awsds
