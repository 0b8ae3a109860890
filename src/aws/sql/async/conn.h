// The adapter connection: lets the SQL access layer run queries on an asynchronous database.
//
// A query with the named argument "queryID" set to a non-empty ID reads that query's rows and
// starts nothing; any other query is started, waited for (WaitOnQueryID) and read. Only the
// named argument "queryID" is accepted.
//
// Thread safety: Conn keeps no per-query state; one object may serve concurrent queries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aws/sql/api/async_db.h"
#include "aws/sql/api/wait.h"
#include "core/context.h"
#include "core/error.h"
#include "sql/driver.h"

namespace tv::aws::sql::async {

// "only queryID parameters are supported".
const Error& ErrOnlyQueryID();

class Conn final : public ::tv::sql::Conn {
 public:
  // waiter (for tests) replaces the default sleep between polls; it must outlive the connection.
  explicit Conn(std::shared_ptr<api::AsyncDB> db, api::Waiter* waiter = nullptr);

  Error CheckNamedValue(::tv::sql::NamedArg* arg) override;
  Result<std::unique_ptr<::tv::sql::DriverRows>> QueryContext(
      const Context& ctx, const std::string& query,
      const std::vector<::tv::sql::NamedArg>& args) override;
  // Pings with a fresh background context.
  Error Ping();
  Error Ping(const Context& ctx) override;  // PingContext
  Result<std::unique_ptr<api::DriverTx>> Begin();
  Result<std::unique_ptr<api::DriverStmt>> Prepare(const std::string& query);
  // Retires this connection only: the asynchronous database is shared by the driver's other
  // connections and its own holders, and stays open. Never fails.
  Error Close() override;

  const std::shared_ptr<api::AsyncDB>& db() const { return db_; }

 private:
  std::shared_ptr<api::AsyncDB> db_;
  api::Waiter* waiter_;
};

}  // namespace tv::aws::sql::async
