#include "aws/sql/async/driver.h"

namespace tv::aws::sql::async {

Result<std::shared_ptr<api::AsyncDB>> AsyncDBOf(const ::tv::sql::DB& db) {
  // The handle keeps its driver as the SQL layer's type; whether it is an asynchronous one is the
  // driver object's own capability.
  auto* driver = dynamic_cast<Driver*>(db.driver().get());
  if (driver == nullptr) return Error::New("the database handle has no asynchronous database");
  return driver->GetAsyncDB();
}

}  // namespace tv::aws::sql::async
