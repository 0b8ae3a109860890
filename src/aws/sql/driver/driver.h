// The driver contract of the AWS SQL layer: a driver of the SQL access layer that also opens its
// own database handle and reports whether it has been closed.
//
// A driver is built per database handle by the data source's loader and is shared by every
// query on that handle; implementations must be safe for concurrent use.
#pragma once

#include <memory>

#include "core/error.h"
#include "sql/driver.h"
#include "sql/sql.h"

namespace tv::aws::sql::driver {

class Driver : public ::tv::sql::Driver {
 public:
  // Open(name) of the SQL access layer gives the connection that runs queries.
  virtual bool Closed() = 0;
  // A database handle over this driver.
  virtual Result<std::shared_ptr<::tv::sql::DB>> OpenDB() = 0;
};

}  // namespace tv::aws::sql::driver
