// The Athena data source without a service: connection arguments and options, driver settings,
// the editor operations' use of the AWS SQL client, and the routes' answer formats.
#include "athena/datasource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "athena/routes/routes.h"
#include "sdk/config/config.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::athena {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// An AWS SQL client that records what it is asked and fails every getter with "recorded".
class RecordingClient final : public AWSClient {
 public:
  // Options are held by value, so a test can inspect what a getter was given after the operation
  // has returned.
  struct Call {
    std::string op;
    int64_t id;
    Options options;
  };

  // The error text "recorded" is the marker the tests look for: an operation that returns it
  // reached the client and passed the client's error on unchanged.
  Result<std::shared_ptr<api::API>> GetAPI(const Context&, int64_t id, const Options& o) override {
    Record("GetAPI", id, o);
    return Error::New("recorded");
  }
  Result<std::shared_ptr<aws::sql::api::AsyncDB>> GetAsyncDB(const Context&, int64_t id,
                                                             const Options& o) override {
    Record("GetAsyncDB", id, o);
    return Error::New("recorded");
  }
  Result<std::shared_ptr<sql::DB>> GetDB(const Context&, int64_t id, const Options& o) override {
    Record("GetDB", id, o);
    return Error::New("recorded");
  }
  // Kept apart from calls so that a test can tell an open that only stored its settings from one
  // that went on to ask for a database.
  void Init(const backend::DataSourceInstanceSettings& s) override {
    std::lock_guard<std::mutex> lock(mu);
    inits.push_back(s.ID);
  }

  // The lock covers the append only. The tests read calls and inits without taking mu, so they
  // must do so after the operations they check have returned.
  void Record(std::string op, int64_t id, const Options& o) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({std::move(op), id, o});
  }

  std::mutex mu;
  std::vector<Call> calls;
  std::vector<int64_t> inits;
};

// Each call builds a fresh copy of the same instance. The half second in Updated makes the update
// time carry a fraction, which the expected text below has to show.
backend::DataSourceInstanceSettings Settings() {
  backend::DataSourceInstanceSettings s;
  s.ID = 12;
  s.UID = "athena-12";
  s.JSONData = "{}";
  s.Updated = absl::FromCivil(absl::CivilSecond(2024, 5, 1, 10, 20, 30), absl::UTCTimeZone()) +
              absl::Milliseconds(500);
  return s;
}

// Text form of Updated in Settings(); the two must change together. The 500 milliseconds appear as
// ".5", without trailing zeros.
constexpr char kUpdated[] = "2024-05-01 10:20:30.5 +0000 UTC";

// A call context carrying the data source as the host sends it.
Context WithDataSource(const backend::DataSourceInstanceSettings& s) {
  backend::PluginContext pc;
  pc.DataSourceInstanceSettings = s;
  return backend::WithPluginContext(Context::Background(), pc);
}

// Recognised keys match in any letter case and come out in one fixed spelling, so "Region" yields
// "region". Values that say nothing are left out instead of being stored: false, 0, a negative
// age, an empty string and null. Unknown keys such as "other" are skipped even when their value is
// an array.
TEST(ParseArgs, ConnectionArgumentsBecomeOptions) {
  struct Case {
    const char* args;
    // Compared as a whole map, so an unexpected extra option fails the case just as a missing one
    // does.
    Options want;
  } cases[] = {
      {"", {}},
      {"{}", {}},
      {"null", {}},
      {R"({"Region":"us-east-2","Catalog":"other"})",
       {{"region", "us-east-2"}, {"catalog", "other"}}},
      {R"({"region":"eu-west-3","catalog":"c","database":"d"})",
       {{"region", "eu-west-3"}, {"catalog", "c"}, {"database", "d"}}},
      // The exact key wins over a key that differs only in letter case.
      {R"({"REGION":"x","Region":"y"})", {{"region", "y"}}},
      {R"({"resultReuseEnabled":false,"resultReuseMaxAgeInMinutes":0})", {}},
      {R"({"resultReuseEnabled":true,"resultReuseMaxAgeInMinutes":30})",
       {{"resultReuseEnabled", "true"}, {"resultReuseMaxAgeInMinutes", "30"}}},
      {R"({"resultReuseMaxAgeInMinutes":-5,"database":"","other":[1,2]})", {}},
      {R"({"Region":null,"ResultReuseEnabled":null})", {}},
  };
  for (const Case& c : cases) {
    Result<Options> got = parseArgs(c.args);
    // Must be an ASSERT: the next line dereferences the result, which holds no options after an
    // error.
    ASSERT_TRUE(got.ok()) << c.args << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.args;
  }
}

// The cases cover a top level that is not an object, values of the wrong type, and malformed text.
// Numbers must be plain integers in range: 1e3 is refused although it equals 1000, and the
// twenty-digit value exceeds 64 bits. A single space is refused, while the empty string in the
// test above is accepted as no arguments.
TEST(ParseArgs, RefusedArgumentsAreTheQueryAuthorsFault) {
  for (const char* bad :
       {"[]", "\"us-east-1\"", R"({"region":1})", R"({"resultReuseEnabled":"yes"})",
        R"({"resultReuseMaxAgeInMinutes":1.5})", R"({"resultReuseMaxAgeInMinutes":1e3})",
        R"({"resultReuseMaxAgeInMinutes":99999999999999999999})", "{", "{} x", " "}) {
    Result<Options> got = parseArgs(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith("failed to parse query args: ")) << bad;
    EXPECT_TRUE(backend::IsDownstreamError(got.error())) << bad;
  }
}

// Follows four opens through the recording client. Three reach GetDB and fail there with
// "recorded"; the fourth stops at argument parsing, which is why there are three calls but four
// inits.
TEST(AthenaDatasource, ConnectOptions) {
  auto client = std::make_shared<RecordingClient>();
  AthenaDatasource ds(client);
  auto s = Settings();

  // With empty arguments the options still carry two entries: the region placeholder "__default"
  // and the update time of the settings.
  auto db = ds.Connect(Context::Background(), s, "");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Text(), "recorded");
  EXPECT_FALSE(
      ds.Connect(Context::Background(), s, R"({"region":"us-east-2","catalog":"c"})").ok());
  // An empty region counts as not given, so this open is expected to carry "__default" just as the
  // first one does, next to its database.
  EXPECT_FALSE(ds.Connect(Context::Background(), s, R"({"region":"","database":"d"})").ok());
  auto bad = ds.Connect(Context::Background(), s, "[1]");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr("failed to parse query args"));

  // Guards the indexing below, which would run past the end if an open had not reached the client.
  ASSERT_EQ(client->calls.size(), 3u);
  EXPECT_EQ(client->calls[0].op, "GetDB");
  EXPECT_EQ(client->calls[0].id, 12);
  // ElementsAre checks order as well as content, so the expected pairs are listed in key order,
  // here and in the checks that follow.
  EXPECT_THAT(client->calls[0].options,
              ElementsAre(Pair("region", "__default"), Pair("updated", kUpdated)));
  EXPECT_THAT(
      client->calls[1].options,
      ElementsAre(Pair("catalog", "c"), Pair("region", "us-east-2"), Pair("updated", kUpdated)));
  EXPECT_EQ(client->calls[2].op, "GetDB");
  EXPECT_THAT(
      client->calls[2].options,
      ElementsAre(Pair("database", "d"), Pair("region", "__default"), Pair("updated", kUpdated)));
  // The settings are stored before every open, also when the arguments are refused.
  EXPECT_THAT(client->inits, ElementsAre(12, 12, 12, 12));
}

TEST(AthenaDatasource, DriverSettingsAndMacros) {
  AthenaDatasource ds(std::make_shared<RecordingClient>());
  sqlframework::DriverSettings s = ds.Settings(Context::Background(), Settings());
  // Stops the test before the optional is dereferenced on the next line.
  ASSERT_TRUE(s.FillMode.has_value());
  EXPECT_EQ(s.FillMode->Mode, data::FillMode::FillModeNull);
  EXPECT_TRUE(s.RetryOn.empty());
  EXPECT_EQ(s.Timeout, absl::ZeroDuration());
  EXPECT_EQ(s.Retries, 0);
  EXPECT_EQ(s.RowLimit, 0);
  EXPECT_TRUE(ds.Converters().empty());
  // An exact count, so adding or removing a macro means changing this number.
  EXPECT_EQ(ds.Macros().size(), 10u);
  EXPECT_EQ(ds.Macros().count("rawTimeFrom"), 1u);
}

// Operations that need the service must ask for GetAPI with the ID and update time taken from the
// context's data source. The checks at the end find each call by its position, so the order of the
// operations below matters.
TEST(AthenaDatasource, EditorOperationsAskForTheRequestsClient) {
  auto client = std::make_shared<RecordingClient>();
  AthenaDatasource ds(client);
  Context ctx = WithDataSource(Settings());

  // No service call at all for these two.
  auto schemas = ds.Schemas(ctx, {{"region", "us-east-2"}});
  ASSERT_TRUE(schemas.ok());
  // The result holds an optional list. An empty list that is present differs from no list at all,
  // and both layers are checked before the list is read.
  ASSERT_TRUE(schemas->has_value());
  EXPECT_TRUE((*schemas)->empty());
  // A missing table and an empty one are treated alike: there is nothing to list, so the answer is
  // an empty list even when a database is given.
  for (const Options& o : {Options{}, Options{{"table", ""}, {"database", "db"}}}) {
    auto cols = ds.Columns(ctx, o);
    ASSERT_TRUE(cols.ok());
    ASSERT_TRUE(cols->has_value());
    EXPECT_TRUE((*cols)->empty());
  }
  EXPECT_TRUE(client->calls.empty());

  // Catalog, database and table are set on purpose, to show that they do not end up in the options
  // that select the client.
  const Options o = {{"region", "us-east-2"}, {"catalog", "c"}, {"database", "d"}, {"table", "t"}};
  EXPECT_EQ(ds.Tables(ctx, o).error().Text(), "recorded");
  EXPECT_EQ(ds.Columns(ctx, o).error().Text(), "recorded");
  EXPECT_EQ(ds.Databases(ctx, o).error().Text(), "recorded");
  EXPECT_EQ(ds.DataCatalogs(ctx, o).error().Text(), "recorded");
  EXPECT_EQ(ds.Workgroups(ctx, o).error().Text(), "recorded");
  EXPECT_EQ(ds.WorkgroupEngineVersion(ctx, o).error().Text(), "recorded");
  // CancelQuery returns an Error directly and not a Result, hence no error() here.
  EXPECT_EQ(ds.CancelQuery(ctx, o, "q-1").Text(), "recorded");
  // Regions takes no options, so the client is asked with an empty region. This is the call at
  // index 7, which the loop below treats separately.
  EXPECT_EQ(ds.Regions(ctx).error().Text(), "recorded");
  // Without a data source in the context: ID 0 and no update time.
  EXPECT_EQ(ds.Tables(Context::Background(), {}).error().Text(), "recorded");

  // Eight operations with the data source in the context plus one without it; the two list calls
  // that were answered locally add none.
  ASSERT_EQ(client->calls.size(), 9u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(client->calls[i].op, "GetAPI");
    EXPECT_EQ(client->calls[i].id, 12);
    // Only the region selects the client; it is not defaulted here.
    EXPECT_THAT(client->calls[i].options,
                ElementsAre(Pair("region", i == 7 ? "" : "us-east-2"), Pair("updated", kUpdated)))
        << i;
  }
  EXPECT_EQ(client->calls[8].id, 0);
  EXPECT_THAT(client->calls[8].options, ElementsAre(Pair("region", ""), Pair("updated", "")));
}

// ---- Routes ----

// Answers with the options it was given; fails when the option "fail" is set.
class FakeAthena final : public AthenaDatasourceIface {
 public:
  Result<sqlframework::DBHandle> Connect(const Context&, const backend::DataSourceInstanceSettings&,
                                         const std::string&) override {
    return Error::New("unused");
  }
  std::vector<sqlutil::Converter> Converters() override { return {}; }
  sqlutil::Macros Macros() override { return {}; }
  sqlframework::DriverSettings Settings(const Context&,
                                        const backend::DataSourceInstanceSettings&) override {
    return {};
  }
  Result<sqlframework::CompletionList> Schemas(const Context&, const Options&) override {
    return Error::New("unused");
  }
  Result<sqlframework::CompletionList> Tables(const Context&, const Options&) override {
    return Error::New("unused");
  }
  Result<sqlframework::CompletionList> Columns(const Context&, const Options&) override {
    return Error::New("unused");
  }
  // A default-constructed Error means success, so each ID other than "bad" cancels. The fake
  // accepts an empty ID too, which means the "empty queryID" answer expected below has to come
  // from the route.
  Error CancelQuery(const Context&, const Options&, const std::string& id) override {
    return id == "bad" ? Error::New("no such query") : Error();
  }
  Result<std::vector<std::string>> Databases(const Context&, const Options& o) override {
    return Echo("db", o);
  }
  Result<std::vector<std::string>> Regions(const Context&) override {
    // A fixed list, as there are no options to echo; the route's answer therefore cannot depend on
    // the request body.
    return std::vector<std::string>{"eu-west-1"};
  }
  Result<std::vector<std::string>> DataCatalogs(const Context&, const Options& o) override {
    return Echo("catalog", o);
  }
  Result<std::vector<std::string>> Workgroups(const Context&, const Options& o) override {
    return Echo("wg", o);
  }
  Result<std::string> WorkgroupEngineVersion(const Context&, const Options& o) override {
    // The quotes inside the message let the route tests check that error text is escaped when it
    // is written as JSON.
    if (o.count("fail")) return Error::New("no \"such\" workgroup");
    auto it = o.find("workgroup");
    return std::string("engine of ") + (it == o.end() ? "" : it->second);
  }

 private:
  // The first element names the method that was called, so a route wired to the wrong one is
  // noticed. The options follow as key=value: Workgroups with region "r" gives ["wg","region=r"].
  static Result<std::vector<std::string>> Echo(const std::string& what, const Options& o) {
    if (o.count("fail")) return Error::New(what + " listing failed");
    std::vector<std::string> out = {what};
    for (const auto& [k, v] : o) out.push_back(k + "=" + v);
    return out;
  }
};

struct Answer {
  // Stands for a handler that writes a body without ever setting a status.
  int status = 200;
  std::string body;
  HttpHeader header;
};

class Recorder final : public backend::resource::ResponseWriter {
 public:
  HttpHeader& Header() override { return answer.header; }
  // The first status wins. Later calls change nothing, and neither does a call made after Write,
  // which has by then settled the status at 200.
  void WriteHeader(int code) override {
    if (!wrote_header_) answer.status = code;
    wrote_header_ = true;
  }
  void Write(std::string_view bytes) override {
    wrote_header_ = true;
    answer.body.append(bytes);
  }
  void Flush() override {}
  Answer answer;

 private:
  bool wrote_header_ = false;
};

class RoutesTest : public ::testing::Test {
 protected:
  // Runs one handler directly, without a server, and returns what it wrote. The method is POST for
  // each route; a body of nullopt means none was sent, as distinct from an empty one.
  Answer Call(const std::string& path, std::optional<std::string> body,
              Context ctx = Context::Background()) {
    auto it = routes_.find(path);
    EXPECT_NE(it, routes_.end()) << path;
    // EXPECT_NE records the failure but does not stop, so this return keeps the end iterator from
    // being dereferenced. ASSERT_NE is no option in a function that returns a value.
    if (it == routes_.end()) return {};
    backend::resource::HttpRequest r;
    r.ctx = ctx;
    r.method = "POST";
    r.path = path;
    r.body = std::move(body);
    Recorder w;
    it->second(w, r);
    return w.answer;
  }
  std::string ContentType(const Answer& a) { return a.header.Get("Content-Type"); }

  // The handler object is a temporary that is gone once the map is built, so the stored functions
  // must own whatever they use. Each test gets its own fixture and thus its own map and fake.
  std::map<std::string, backend::resource::HttpHandler> routes_ =
      routes::AthenaResourceHandler(std::make_shared<FakeAthena>()).Routes();
};

// The map yields its paths in byte order, which puts "/workgroupEngineVersion" before
// "/workgroups": a capital E sorts before a small s.
TEST_F(RoutesTest, SevenRoutes) {
  std::vector<std::string> paths;
  for (const auto& [p, h] : routes_) paths.push_back(p);
  EXPECT_THAT(paths, ElementsAre("/cancel", "/catalogs", "/databases", "/externalId", "/regions",
                                 "/workgroupEngineVersion", "/workgroups"));
}

// No body and an empty body both mean no options. The body for "/regions" is not JSON and still
// gives 200, so that route does not parse it. Successful answers carry a JSON content type, while
// error answers set none although their body is a JSON string.
TEST_F(RoutesTest, AnswersAndErrors) {
  struct Case {
    const char* path;
    std::optional<std::string> body;
    int status;
    const char* want;
    const char* content_type;
  } cases[] = {
      {"/catalogs", std::nullopt, 200, R"(["catalog"])", "application/json"},
      {"/catalogs", "", 200, R"(["catalog"])", "application/json"},
      {"/catalogs", R"({"region":"us-east-2"})", 200, R"(["catalog","region=us-east-2"])",
       "application/json"},
      {"/workgroups", R"({"region":"r"})", 200, R"(["wg","region=r"])", "application/json"},
      {"/workgroupEngineVersion", R"({"workgroup":"primary"})", 200, R"("engine of primary")",
       "application/json"},
      {"/databases", R"({"catalog":"c"})", 200, R"(["db","catalog=c"])", "application/json"},
      {"/regions", "ignored", 200, R"(["eu-west-1"])", "application/json"},
      {"/cancel", R"({"queryId":"q-1"})", 200, R"("Successfully canceled")", "application/json"},
      // Operation errors: 400 with the message as a JSON string.
      {"/catalogs", R"({"fail":"1"})", 400, R"("catalog listing failed")", ""},
      {"/workgroups", R"({"fail":"1"})", 400, R"("wg listing failed")", ""},
      {"/workgroupEngineVersion", R"({"fail":"1"})", 400, R"("no \"such\" workgroup")", ""},
      {"/cancel", R"({"queryId":"bad"})", 400, R"("no such query")", ""},
      {"/cancel", R"({"queryId":""})", 400, R"("empty queryID")", ""},
  };
  for (const Case& c : cases) {
    Answer a = Call(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.value_or("(none)");
    EXPECT_EQ(a.body, c.want) << c.path << " " << c.body.value_or("(none)");
    EXPECT_EQ(ContentType(a), c.content_type) << c.path << " " << c.body.value_or("(none)");
  }
}

TEST_F(RoutesTest, RefusedBodiesArePlainTextOnTheAthenaRoutes) {
  for (const char* path : {"/catalogs", "/workgroups", "/workgroupEngineVersion"}) {
    // One body that is not JSON, one object whose value is not a string, and one JSON value that
    // is not an object.
    for (const char* body : {"not json", R"({"region":1})", "[]"}) {
      Answer a = Call(path, std::string(body));
      EXPECT_EQ(a.status, 400) << path << " " << body;
      EXPECT_FALSE(a.body.empty()) << path << " " << body;
      // A JSON string would begin with a quote, so the first character is enough to tell plain
      // text from the operation errors tested above.
      EXPECT_NE(a.body.front(), '"') << path << " " << body << ": " << a.body;
      EXPECT_EQ(ContentType(a), "") << path;
    }
  }
  // The shared routes answer the same refusal as a JSON string.
  Answer a = Call("/databases", std::string("not json"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.front(), '"');
}

// Without configuration the key is still present, with an empty value. With it, the value comes
// from the request's context, and its inner quotes must be escaped in the answer.
TEST_F(RoutesTest, ExternalIdOfTheHostsPolicy) {
  Answer none = Call("/externalId", std::string("ignored"));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"externalId":""})");
  EXPECT_EQ(ContentType(none), "application/json");

  Context ctx = config::WithTavolinCfg(Context::Background(),
                                       config::TavolinCfg(std::map<std::string, std::string>{
                                           {"AWS_AUTH_EXTERNAL_ID", "ext-\"42\""}}));
  Answer set = Call("/externalId", std::nullopt, ctx);
  EXPECT_EQ(set.body, R"({"externalId":"ext-\"42\""})");
}

}  // namespace
}  // namespace tv::athena
