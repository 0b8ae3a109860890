#include "athena/factory.h"

#include "athena/datasource.h"
#include "athena/routes/routes.h"
#include "aws/awsds/async/datasource.h"
#include "aws/sql/datasource/client.h"
#include "sdk/log/log.h"
#include "sqlframework/datasource.h"

namespace tv::athena {

Result<std::shared_ptr<instancemgmt::Instance>> NewDatasource(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  log::DefaultLogger()->FromContext(ctx)->Debug("building new datasource instance");
  auto athena =
      std::make_shared<AthenaDatasource>(aws::sql::datasource::New(std::make_shared<Loader>()));
  // The generic SQL data source runs the synchronous queries; the asynchronous wrapper adds the
  // asynchronous flow around it.
  std::shared_ptr<sqlframework::SQLDatasource> generic = sqlframework::NewDatasource(athena);
  auto ds = aws::awsds::async::NewAsyncAWSDatasource(generic, athena);
  generic->Completable = athena;
  generic->EnableMultipleConnections = true;
  // The host's SQL row limit (or TV_DATAPROXY_ROW_LIMIT) bounds every result: reading stops, and
  // no further page is requested, once it is reached. Without either the result is unlimited.
  generic->EnableRowLimit = true;
  generic->CustomRoutes = routes::AthenaResourceHandler(athena).Routes();
  return ds->NewDatasource(ctx, settings);
}

}  // namespace tv::athena
