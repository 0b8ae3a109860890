// The completion routes and custom routes, called the way the host calls resources.
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sqlframework/datasource.h"
#include "test_util.h"

namespace tv::sqlitetest {
namespace {

struct Answer {
  // Stays 0 if no response part carries a status.
  int status = 0;
  std::string body;
  std::string content_type;
};

// Sends one POST to the datasource and gathers the reply. The reply arrives through a callback
// that may run more than once, so the parts are merged into a single Answer.
Answer Call(sqlframework::SQLDatasource& ds, const std::string& path, const std::string& body) {
  backend::CallResourceRequest req;
  req.Path = path;
  req.URL = path;
  req.Method = "POST";
  req.Body = body;
  Answer a;
  Error err =
      ds.CallResource(Context::Background(), req, [&](const backend::CallResourceResponse& r) {
        // A part without a status leaves the earlier one in place, while body parts are appended
        // in order of arrival.
        if (r.Status) a.status = r.Status;
        a.body += r.Body;
        if (auto it = r.Headers.find("Content-Type"); it != r.Headers.end()) {
          a.content_type = it->second[0];
        }
        return Error();
      });
  // HTTP failures such as 400 or 404 arrive as a status, so an Error here means that the call
  // itself broke.
  EXPECT_FALSE(err) << err.Text();
  return a;
}

// A provider answering fixed lists.
class Fixed final : public sqlframework::Completable {
 public:
  Result<sqlframework::CompletionList> Schemas(const Context&,
                                               const sqlframework::Options&) override {
    // An absent list, unlike an empty one, is written to the client as null; the test below checks
    // for that.
    return sqlframework::CompletionList(std::nullopt);
  }
  Result<sqlframework::CompletionList> Tables(const Context&,
                                              const sqlframework::Options& o) override {
    std::vector<std::string> out;
    // Echoes the options as key=value, so the reply shows what the route decoded from the request
    // body.
    for (const auto& [k, v] : o) out.push_back(k + "=" + v);
    return sqlframework::CompletionList(out);
  }
  Result<sqlframework::CompletionList> Columns(const Context&,
                                               const sqlframework::Options&) override {
    return Error::New("no columns here");
  }
};

TEST(RoutesTest, SqliteCompletion) {
  TempDB db(SampleSchema());
  auto inst = NewInstance(Context::Background(), Settings(db.path()));
  ASSERT_TRUE(inst.ok());
  // NewInstance returns the general instance type; the cast to a reference throws if the object is
  // not an SQLDatasource.
  auto& ds = dynamic_cast<sqlframework::SQLDatasource&>(**inst);
  Answer tables = Call(ds, "tables", "");
  EXPECT_EQ(tables.status, 200);
  EXPECT_EQ(tables.content_type, "application/json");
  EXPECT_EQ(tables.body, "[\"metrics\",\"people\"]\n");
  // Columns come in table order, not sorted by name as the tables are.
  EXPECT_EQ(Call(ds, "columns", R"({"table":"metrics"})").body, "[\"time\",\"host\",\"value\"]\n");
  // The hostile text is bound as a value, so it is just a table name that matches nothing and
  // yields an empty list.
  EXPECT_EQ(Call(ds, "columns", R"({"table":"x'); DROP TABLE people; --"})").body, "[]\n");
  EXPECT_EQ(Call(ds, "schemas", "").body, "[]\n");
  // Option values must be strings, so a JSON number is refused while decoding, before the provider
  // is asked.
  Answer bad = Call(ds, "columns", R"({"table":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(Call(ds, "columns", "not json").status, 400);
  EXPECT_EQ(Call(ds, "nosuch", "").status, 404);
}

TEST(RoutesTest, ProviderAnswersAndCustomRoutes) {
  TempDB db(SampleSchema());
  auto driver = std::make_shared<SqliteDatasource>();
  auto ds = sqlframework::NewDatasource(driver);
  ASSERT_TRUE(ds->NewDatasource(Context::Background(), Settings(db.path())).ok());
  // No Completable is set on this datasource, so the built-in route exists but answers 400.
  Answer none = Call(*ds, "tables", "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "not implemented");

  ds = sqlframework::NewDatasource(driver);
  // The provider and the routes are set before NewDatasource is called, since that call checks the
  // custom routes.
  ds->Completable = std::make_shared<Fixed>();
  ds->CustomRoutes["/hello"] = [](backend::resource::ResponseWriter& w,
                                  const backend::resource::HttpRequest&) { w.Write("hi"); };
  ASSERT_TRUE(ds->NewDatasource(Context::Background(), Settings(db.path())).ok());
  EXPECT_EQ(Call(*ds, "schemas", "").body, "null\n");
  // The options were sent as b, then a, yet come back ordered by key.
  EXPECT_EQ(Call(*ds, "tables", R"({"b":"2","a":"1"})").body, "[\"a=1\",\"b=2\"]\n");
  Answer failed = Call(*ds, "columns", "");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "no columns here");
  EXPECT_EQ(Call(*ds, "hello", "").body, "hi");

  ds = sqlframework::NewDatasource(driver);
  ds->CustomRoutes["/tables"] = [](backend::resource::ResponseWriter&,
                                   const backend::resource::HttpRequest&) {};
  // A built-in completion path cannot be taken over by a custom route, even though no provider is
  // set here; creation fails as a plugin error.
  auto refused = ds->NewDatasource(Context::Background(), Settings(db.path()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "unable to redefine /tables, use the Completable interface instead");
  EXPECT_EQ(backend::SourceOf(refused.error())->String(), "plugin");
}

TEST(RoutesTest, ResourcesWorkWhileTheDatabaseIsDown) {
  TempDB db(SampleSchema());
  auto driver = std::make_shared<SqliteDatasource>();
  // Only the "connect" step fails, so queries on other handles of this driver still work.
  driver->SetHook([](const Context&, const std::string& op, const std::string&) {
    return op == "connect" ? Error::New("database down") : Error();
  });
  auto ds = sqlframework::NewDatasource(driver);
  ds->Completable = driver;
  ASSERT_TRUE(ds->NewDatasource(Context::Background(), Settings(db.path())).ok());
  // The provider opens its own handle from the path that Connect stored before the hook made it
  // fail.
  EXPECT_EQ(Call(*ds, "tables", "").body, "[\"metrics\",\"people\"]\n");
  // The first query connects lazily once the database is back.
  driver->SetHook(nullptr);
  backend::QueryDataRequest req;
  req.Queries = {Query("A", R"({"rawSql":"SELECT id FROM people","format":"table"})")};
  std::shared_ptr<backend::QueryDataResponse> resp;
  ASSERT_FALSE(ds->QueryData(Context::Background(), req, &resp));
  // The query has its own error slot in the response, separate from the error of the whole
  // QueryData call checked above.
  EXPECT_FALSE(resp->Responses.at("A").Error);
}

}  // namespace
}  // namespace tv::sqlitetest
