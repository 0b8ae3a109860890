// The asynchronous driver contract: a driver of the AWS SQL layer that also gives its
// asynchronous database.
#pragma once

#include <memory>

#include "aws/sql/api/async_db.h"
#include "aws/sql/driver/driver.h"
#include "core/error.h"

namespace tv::aws::sql::async {

// A driver is built for one data-source configuration (one API client) and shared by the
// instance's queries: GetAsyncDB may be called from any thread.
class Driver : public ::tv::aws::sql::driver::Driver {
 public:
  // The driver's asynchronous database: the same shared handle on every call, which lives as long
  // as any holder of it (the driver or a query).
  virtual Result<std::shared_ptr<api::AsyncDB>> GetAsyncDB() = 0;
};

}  // namespace tv::aws::sql::async
