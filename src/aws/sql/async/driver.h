// The asynchronous driver contract: a driver of the AWS SQL layer that also gives its
// asynchronous database, and the way from a database handle back to that database.
#pragma once

#include <memory>

#include "aws/sql/api/async_db.h"
#include "aws/sql/driver/driver.h"
#include "core/error.h"
#include "sql/sql.h"

namespace tv::aws::sql::async {

// A driver is built for one data-source configuration (one API client) and shared by the
// instance's queries: GetAsyncDB may be called from any thread.
class Driver : public ::tv::aws::sql::driver::Driver {
 public:
  // The driver's asynchronous database: the same shared handle on every call, which lives as long
  // as any holder of it (the driver or a query). The connections that Open gives run on it.
  virtual Result<std::shared_ptr<api::AsyncDB>> GetAsyncDB() = 0;
};

// The asynchronous side of a database handle: the AsyncDB of the asynchronous driver the handle
// was opened over (OpenDB), so that a query can be started, polled and read on the same database
// (and API client) whose connections run the handle's queries. Opens nothing; safe from any
// thread. Errors: "the database handle has no asynchronous database" for a handle over any other
// driver, or the driver's own GetAsyncDB error.
Result<std::shared_ptr<api::AsyncDB>> AsyncDBOf(const ::tv::sql::DB& db);

}  // namespace tv::aws::sql::async
