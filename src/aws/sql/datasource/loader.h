// What a concrete AWS SQL data source supplies to the AWS SQL client: its settings record, its
// API client and its drivers, typed by the data source's own settings (S, a models::Settings) and
// API client (A, an api::AWSAPI), so that each reaches the next step as its concrete type.
//
// A loader is shared by every call of a data source instance and must be safe for concurrent use.
#pragma once

#include <memory>
#include <type_traits>

#include "aws/sql/api/api.h"
#include "aws/sql/async/driver.h"
#include "aws/sql/driver/driver.h"
#include "aws/sql/models/settings.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::aws::sql::datasource {

template <class S, class A>
class TypedLoader {
  static_assert(std::is_base_of_v<models::Settings, S>, "S must be a models::Settings");
  static_assert(std::is_base_of_v<api::AWSAPI, A>, "A must be an api::AWSAPI");

 public:
  using SettingsType = S;
  using APIType = A;

  virtual ~TypedLoader() = default;
  // Builds an API client for loaded and applied settings.
  virtual Result<std::shared_ptr<A>> LoadAPI(const Context& ctx,
                                             const std::shared_ptr<S>& settings) = 0;
  virtual Result<std::shared_ptr<async::Driver>> LoadAsyncDriver(const Context& ctx,
                                                                 const std::shared_ptr<A>& api) = 0;
  virtual Result<std::shared_ptr<driver::Driver>> LoadDriver(const Context& ctx,
                                                             const std::shared_ptr<A>& api) = 0;
  // A new, empty settings record.
  virtual std::shared_ptr<S> LoadSettings(const Context& ctx) = 0;
};

// A loader that hands out the contracts themselves.
using Loader = TypedLoader<models::Settings, api::AWSAPI>;

}  // namespace tv::aws::sql::datasource
