// What a concrete AWS SQL data source supplies to the AWS SQL client: its settings record, its
// API client and its drivers.
//
// A loader is shared by every call of a data source instance and must be safe for concurrent use.
#pragma once

#include <memory>

#include "aws/sql/api/api.h"
#include "aws/sql/async/driver.h"
#include "aws/sql/driver/driver.h"
#include "aws/sql/models/settings.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::aws::sql::datasource {

class Loader {
 public:
  virtual ~Loader() = default;
  // Builds an API client for loaded and applied settings.
  virtual Result<std::shared_ptr<api::AWSAPI>> LoadAPI(
      const Context& ctx, const std::shared_ptr<models::Settings>& settings) = 0;
  virtual Result<std::shared_ptr<async::Driver>> LoadAsyncDriver(
      const Context& ctx, const std::shared_ptr<api::AWSAPI>& api) = 0;
  virtual Result<std::shared_ptr<driver::Driver>> LoadDriver(
      const Context& ctx, const std::shared_ptr<api::AWSAPI>& api) = 0;
  // A new, empty settings record.
  virtual std::shared_ptr<models::Settings> LoadSettings(const Context& ctx) = 0;
};

}  // namespace tv::aws::sql::datasource
