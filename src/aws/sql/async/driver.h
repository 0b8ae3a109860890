// The asynchronous driver contract: a driver of the AWS SQL layer that also gives its
// asynchronous database.
#pragma once

#include <memory>

#include "aws/sql/api/async_db.h"
#include "aws/sql/driver/driver.h"
#include "core/error.h"

namespace tv::aws::sql::async {

class Driver : public ::tv::aws::sql::driver::Driver {
 public:
  virtual Result<std::shared_ptr<api::AsyncDB>> GetAsyncDB() = 0;
};

}  // namespace tv::aws::sql::async
