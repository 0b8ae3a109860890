// The connector's cache rules: the lazily opened default handle, handles keyed by connection
// arguments, reconnects and disposal.
#include "sqlframework/connector.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace tv::sqlitetest {
namespace {

using sqlframework::Connector;

sqlutil::Query WithArgs(const std::string& args) {
  sqlutil::Query q;
  q.ConnectionArgs = args;
  return q;
}

TEST(ConnectorTest, KeysAreExact) {
  EXPECT_EQ(sqlframework::DefaultKey("u"), "u-default");
  // SHA-256 of the two bytes "{}".
  EXPECT_EQ(sqlframework::ConnectionArgsKey("u", "{}"),
            "u-44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(ConnectorTest, MultipleConnectionsShareHandlesByExactArguments) {
  TempDB db(SampleSchema());
  auto driver = std::make_shared<SqliteDatasource>();
  auto c = sqlframework::NewConnector(Context::Background(), driver, Settings(db.path()), true);
  ASSERT_EQ(driver->connects(), 1);
  const Context bg = Context::Background();

  auto def = c->GetConnectionFromQuery(bg, WithArgs(""));
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->key, "uid7-default");

  auto empty_obj = c->GetConnectionFromQuery(bg, WithArgs("{}"));
  ASSERT_TRUE(empty_obj.ok());
  EXPECT_NE(empty_obj->key, def->key);  // "{}" counts as arguments here
  EXPECT_NE(empty_obj->conn.DB(), def->conn.DB());

  auto a1 = c->GetConnectionFromQuery(bg, WithArgs(R"({"a":1})"));
  auto a2 = c->GetConnectionFromQuery(bg, WithArgs(R"({"a":1})"));
  auto a3 = c->GetConnectionFromQuery(bg, WithArgs(R"({"a": 1})"));
  ASSERT_TRUE(a1.ok() && a2.ok() && a3.ok());
  EXPECT_EQ(a1->key, a2->key);
  EXPECT_EQ(a1->conn.DB(), a2->conn.DB());
  EXPECT_NE(a1->key, a3->key);
  EXPECT_NE(a1->conn.DB(), a3->conn.DB());
  EXPECT_EQ(driver->connects(), 4);  // bootstrap, "{}", {"a":1}, {"a": 1}

  // A connect error for new arguments is downstream and stores nothing.
  driver->SetHook([](const Context&, const std::string& op, const std::string&) {
    return op == "connect" ? Error::New("refused") : Error();
  });
  auto failed = c->GetConnectionFromQuery(bg, WithArgs(R"({"b":2})"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "refused");
  EXPECT_EQ(backend::SourceOf(failed.error())->String(), "downstream");
  EXPECT_FALSE(c->cache().Load(sqlframework::ConnectionArgsKey("uid7", R"({"b":2})")));

  // Reconnect replaces the entry and closes the old handle; a failing one leaves it in place.
  auto old_db = a1->conn.DB();
  auto again = c->Reconnect(bg, a1->conn, WithArgs(R"({"a":1})"), a1->key);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(c->cache().Load(a1->key)->DB(), old_db);
  driver->SetHook(nullptr);
  again = c->Reconnect(bg, a1->conn, WithArgs(R"({"a":1})"), a1->key);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(c->cache().Load(a1->key)->DB(), *again);
  EXPECT_TRUE(old_db->Ping());  // closed

  c->Dispose();
  int entries = 0;
  c->cache().Range([&](const std::string&, const sqlframework::CachedConnection&) {
    ++entries;
    return true;
  });
  EXPECT_EQ(entries, 0);
}

TEST(ConnectorTest, ArgumentsWithoutTheFeature) {
  TempDB db(SampleSchema());
  auto driver = std::make_shared<SqliteDatasource>();
  auto c = sqlframework::NewConnector(Context::Background(), driver, Settings(db.path()), false);
  const Context bg = Context::Background();
  for (const char* ok : {"", "{}"}) {
    auto sel = c->GetConnectionFromQuery(bg, WithArgs(ok));
    ASSERT_TRUE(sel.ok()) << ok;
    EXPECT_EQ(sel->key, "uid7-default");
  }
  auto refused = c->GetConnectionFromQuery(bg, WithArgs(R"({"a":1})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "received connection arguments but the feature is not enabled");
  EXPECT_EQ(backend::SourceOf(refused.error())->String(), "plugin");

  // With forwarded headers any arguments are accepted and the default handle is used.
  auto fwd = sqlframework::NewConnector(bg, driver, Settings(db.path(), R"("forwardHeaders":true)"),
                                        false);
  auto sel = fwd->GetConnectionFromQuery(bg, WithArgs(R"({"a":1})"));
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->key, "uid7-default");
}

TEST(ConnectorTest, DefaultHandleIsOpenedLazilyOnce) {
  TempDB db(SampleSchema());
  auto driver = std::make_shared<SqliteDatasource>();
  LogCapture logs;
  driver->SetHook([](const Context&, const std::string& op, const std::string&) {
    return op == "connect" ? Error::New("database down") : Error();
  });
  auto c = sqlframework::NewConnector(Context::Background(), driver, Settings(db.path()), false);
  EXPECT_EQ(logs.Count("bootstrap connect deferred; CallResource routes will still register"), 1);
  auto entry = c->cache().Load("uid7-default");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->DB());

  // Still down: the query fails downstream and nothing is stored.
  auto sel = c->GetConnectionFromQuery(Context::Background(), WithArgs(""));
  ASSERT_FALSE(sel.ok());
  EXPECT_EQ(sel.error().Text(), "database down");
  EXPECT_EQ(backend::SourceOf(sel.error())->String(), "downstream");
  EXPECT_FALSE(c->cache().Load("uid7-default")->DB());

  // Back up: many tasks at once open it exactly once.
  driver->SetHook(nullptr);
  const int before = driver->connects();
  std::vector<std::thread> tasks;
  std::vector<sqlframework::DBHandle> got(8);
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      auto s = c->GetConnectionFromQuery(Context::Background(), WithArgs(""));
      if (s.ok()) got[i] = s->conn.DB();
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(driver->connects() - before, 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_TRUE(got[0]);

  // Disposing a connector whose default entry has no handle closes nothing and does not fail.
  driver->SetHook([](const Context&, const std::string& op, const std::string&) {
    return op == "connect" ? Error::New("database down") : Error();
  });
  auto empty =
      sqlframework::NewConnector(Context::Background(), driver, Settings(db.path()), false);
  empty->Dispose();

  // No default entry at all.
  Connector bare;
  auto none = bare.GetConnectionFromQuery(Context::Background(), WithArgs(""));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "unable to get default db connection");
  EXPECT_EQ(backend::SourceOf(none.error())->String(), "plugin");
}

}  // namespace
}  // namespace tv::sqlitetest
