// The Athena settings record: loading from the instance settings and narrowing by the connection
// options of one request.
#include "athena/models/settings.h"

#include <map>
#include <string>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "sdk/backend/backend.h"

namespace tv::athena::models {
namespace {

// Only the JSON text varies between tests; the identity and the secrets are fixed. The ID 7 is
// nonzero so that a copied instance can be told from an unset one, and the Database field
// "db-field" differs from the "sales" of kJSON, so a load that took the database from the instance
// would show.
backend::DataSourceInstanceSettings Instance(std::string json) {
  backend::DataSourceInstanceSettings s;
  s.ID = 7;
  s.UID = "uid-7";
  s.Database = "db-field";
  s.JSONData = std::move(json);
  // All four secrets are supplied, proxyPassword included, so a test can tell a secret that Load
  // skips from one that was never there.
  s.DecryptedSecureJSONData = {
      {"accessKey", "AK"}, {"secretKey", "SK"}, {"sessionToken", "ST"}, {"proxyPassword", "PP"}};
  return s;
}

// Besides valid settings this holds decoys: "Config" with ID 99 and "accessKey" must not override
// the instance's ID 7 and the secret "AK", and "unknown" must not fail the load. region and
// defaultRegion differ so that Apply can be seen switching from one to the other.
constexpr char kJSON[] =
    R"({"region":"us-west-2","defaultRegion":"eu-west-1","authType":"keys","catalog":"AwsDataCatalog",
        "database":"sales","workgroup":"primary","outputLocation":"s3://bucket/out",
        "resultReuseEnabled":true,"resultReuseMaxAgeInMinutes":60,"assumeRoleARN":"arn:r",
        "externalId":"ext","endpoint":"https://athena.example","Config":{"ID":99},
        "accessKey":"json-key","unknown":1,"pricePerTB":6.25})";

// Load returns an Error that tests true on failure, so ASSERT_FALSE here means that the load
// succeeded.
TEST(AthenaDataSourceSettingsTest, LoadDecodesBothRecordsInOnePass) {
  AthenaDataSourceSettings s;
  ASSERT_FALSE(s.Load(Instance(kJSON)));
  EXPECT_EQ(s.Region, "us-west-2");
  EXPECT_EQ(s.DefaultRegion, "eu-west-1");
  EXPECT_EQ(s.AuthType, aws::awsds::AuthType::kKeys);
  EXPECT_EQ(s.AssumeRoleARN, "arn:r");
  EXPECT_EQ(s.ExternalID, "ext");
  EXPECT_EQ(s.Endpoint, "https://athena.example");
  EXPECT_EQ(s.Catalog, "AwsDataCatalog");
  EXPECT_EQ(s.Database, "sales");
  EXPECT_EQ(s.WorkGroup, "primary");
  EXPECT_EQ(s.OutputLocation, "s3://bucket/out");
  EXPECT_TRUE(s.ResultReuseEnabled);
  EXPECT_EQ(s.ResultReuseMaxAgeInMinutes, 60);
  // 6.25 is exact in binary, so comparing the doubles for equality is sound.
  EXPECT_EQ(s.PricePerTB, 6.25);
  // Secrets come only from the secure settings; Config is the instance, not the JSON.
  EXPECT_EQ(s.AccessKey, "AK");
  EXPECT_EQ(s.SecretKey, "SK");
  EXPECT_EQ(s.SessionToken, "ST");
  // The instance does carry "PP" for this field, so the check shows that this record's Load leaves
  // the proxy password out.
  EXPECT_EQ(s.ProxyPassword, "");
  EXPECT_EQ(s.Config.ID, 7);
  EXPECT_EQ(s.Config.UID, "uid-7");
  // No profile or region defaulting at this level: the API client resolves the region.
  EXPECT_EQ(s.Profile, "");
}

// A JSON null counts as an absent key and keeps 5, while an explicit 0 is a real price. Load
// therefore cannot use 0 to mean "not set".
TEST(AthenaDataSourceSettingsTest, PricePerTBDefaultsTo5AndMayBe0) {
  struct Case {
    const char* json;
    double want;
  } cases[] = {{R"({"catalog":"c"})", 5},
               {R"({"pricePerTB":0})", 0},
               {R"({"pricePerTB":7})", 7},
               {R"({"pricePerTB":null})", 5}};
  for (const Case& c : cases) {
    AthenaDataSourceSettings s;
    ASSERT_FALSE(s.Load(Instance(c.json))) << c.json;
    EXPECT_EQ(s.PricePerTB, c.want) << c.json;
  }
}

// The one-character text "x" is not valid JSON, yet the load succeeds: such short text is passed
// over before parsing. The secrets and the instance are still copied, so skipping the JSON must
// not skip the rest of Load.
TEST(AthenaDataSourceSettingsTest, ShortJSONIsNotDecoded) {
  for (const char* json : {"", "0", "x"}) {
    AthenaDataSourceSettings s;
    ASSERT_FALSE(s.Load(Instance(json))) << json;
    EXPECT_EQ(s.AccessKey, "AK");
    EXPECT_EQ(s.Config.ID, 7);
    EXPECT_EQ(s.Region, "");
  }
}

// Loading is all or nothing. In each case catalog comes before the faulty part, so a decoder that
// wrote fields as it met them would leave "c" behind. 3000000000 is valid JSON but above the int32
// maximum of 2147483647, and must be refused rather than wrapped.
TEST(AthenaDataSourceSettingsTest, DecodingErrorSetsNothing) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"catalog":"c","resultReuseMaxAgeInMinutes":3000000000})",
       "cannot unmarshal number 3000000000 into field resultReuseMaxAgeInMinutes of type int32"},
      {R"({"catalog":"c","resultReuseMaxAgeInMinutes":1.5})", "of type int32"},
      {R"({"catalog":"c","resultReuseEnabled":"true"})", "of type bool"},
      {R"({"catalog":"c","authType":{}})", "cannot unmarshal object"},
      {R"({"catalog":"c","pricePerTB":-1})", "pricePerTB must be a number of dollars, 0 or more"},
      {R"({"catalog":"c","pricePerTB":"5"})", "pricePerTB must be a number"},
      {R"({"catalog":"c",)", ""},
  };
  for (const auto& c : cases) {
    AthenaDataSourceSettings s;
    Error err = s.Load(Instance(c.json));
    ASSERT_TRUE(err) << c.json;
    // The prefix is common to all decoding failures; the detail that tells the cases apart is
    // looked for anywhere in the text.
    EXPECT_TRUE(absl::StartsWith(err.Text(), "could not unmarshal DatasourceSettings json: "))
        << err.Text();
    EXPECT_TRUE(absl::StrContains(err.Text(), c.want)) << err.Text();
    EXPECT_EQ(s.Catalog, "");
    EXPECT_EQ(s.AccessKey, "");
    // The instance has ID 7, so 0 shows that the instance is not copied either when decoding
    // fails.
    EXPECT_EQ(s.Config.ID, 0);
  }
}

// Each case narrows a record loaded from kJSON. "__default" picks defaultRegion for the region but
// keeps the loaded catalog and database. Values that do not parse, such as the flag "yes" or the
// age " 5", leave the loaded setting alone, whereas "-5" parses and is taken as it is.
TEST(AthenaDataSourceSettingsTest, ApplyTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> options;
    std::string region, catalog, database;
    // The flag that results from the options decides whether the age is looked at: with "false"
    // the option 30 is ignored and 60 stays, with the unparsable "yes" the loaded true holds and
    // 30 applies.
    bool reuse;
    int32_t age;
  } cases[] = {
      {"no options", {}, "us-west-2", "AwsDataCatalog", "sales", true, 60},
      {"default region",
       {{"region", "__default"}},
       "eu-west-1",
       "AwsDataCatalog",
       "sales",
       true,
       60},
      {"explicit region",
       {{"region", "us-east-2"}},
       "us-east-2",
       "AwsDataCatalog",
       "sales",
       true,
       60},
      {"empty region", {{"region", ""}}, "us-west-2", "AwsDataCatalog", "sales", true, 60},
      {"default catalog and database",
       {{"catalog", "__default"}, {"database", "__default"}},
       "us-west-2",
       "AwsDataCatalog",
       "sales",
       true,
       60},
      {"other catalog and database",
       {{"catalog", "other"}, {"database", "hr"}},
       "us-west-2",
       "other",
       "hr",
       true,
       60},
      {"reuse off ignores age",
       {{"resultReuseEnabled", "false"}, {"resultReuseMaxAgeInMinutes", "30"}},
       "us-west-2",
       "AwsDataCatalog",
       "sales",
       false,
       60},
      {"unparsable flag keeps loaded, age applies",
       {{"resultReuseEnabled", "yes"}, {"resultReuseMaxAgeInMinutes", "30"}},
       "us-west-2",
       "AwsDataCatalog",
       "sales",
       true,
       30},
      {"age beyond 32 bits",
       {{"resultReuseMaxAgeInMinutes", "3000000000"}},
       "us-west-2",
       "AwsDataCatalog",
       "sales",
       true,
       60},
      {"signed age",
       {{"resultReuseMaxAgeInMinutes", "-5"}},
       "us-west-2",
       "AwsDataCatalog",
       "sales",
       true,
       -5},
      {"age with blanks",
       {{"resultReuseMaxAgeInMinutes", " 5"}},
       "us-west-2",
       "AwsDataCatalog",
       "sales",
       true,
       60},
      {"boolean forms",
       {{"resultReuseEnabled", "F"}},
       "us-west-2",
       "AwsDataCatalog",
       "sales",
       false,
       60},
  };
  for (const auto& c : cases) {
    AthenaDataSourceSettings s;
    // Apply changes the record in place, so each case starts from a fresh load.
    ASSERT_FALSE(s.Load(Instance(kJSON)));
    s.Apply(c.options);
    EXPECT_EQ(s.Region, c.region) << c.name;
    EXPECT_EQ(s.Catalog, c.catalog) << c.name;
    EXPECT_EQ(s.Database, c.database) << c.name;
    EXPECT_EQ(s.ResultReuseEnabled, c.reuse) << c.name;
    EXPECT_EQ(s.ResultReuseMaxAgeInMinutes, c.age) << c.name;
  }
  // Reuse switched on by the options lets the age apply.
  AthenaDataSourceSettings off;
  ASSERT_FALSE(off.Load(Instance(R"({"resultReuseMaxAgeInMinutes":10})")));
  // The flag has to be settled before the age is considered, or 10 would remain. The leading plus
  // sign in "+20" is accepted.
  off.Apply({{"resultReuseEnabled", "true"}, {"resultReuseMaxAgeInMinutes", "+20"}});
  EXPECT_TRUE(off.ResultReuseEnabled);
  EXPECT_EQ(off.ResultReuseMaxAgeInMinutes, 20);
}

// Callers that hold only the base class must reach this record's own Load and Apply.
TEST(AthenaDataSourceSettingsTest, UsableThroughTheSettingsInterface) {
  std::unique_ptr<aws::sql::models::Settings> s = std::make_unique<AthenaDataSourceSettings>();
  ASSERT_FALSE(s->Load(Instance(kJSON)));
  s->Apply({{"region", "__default"}});
  // The pointer is borrowed, as s keeps ownership. The cast gives null for another type, which the
  // next assertion catches before the pointer is used.
  auto* athena = dynamic_cast<AthenaDataSourceSettings*>(s.get());
  ASSERT_NE(athena, nullptr);
  EXPECT_EQ(athena->Region, "eu-west-1");
}

}  // namespace
}  // namespace tv::athena::models
