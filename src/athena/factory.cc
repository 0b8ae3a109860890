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
  sqlframework::DatasourceOptions options;
  options.Completable = athena;
  options.EnableMultipleConnections = true;
  // The host's SQL row limit (or TV_DATAPROXY_ROW_LIMIT) bounds every result: reading stops, and
  // no further page is requested, once it is reached. Without either the result is unlimited.
  options.EnableRowLimit = true;
  options.CustomRoutes = routes::AthenaResourceHandler(athena).Routes();
  // The generic SQL data source runs the synchronous queries; the asynchronous wrapper adds the
  // asynchronous flow around it.
  auto ds = aws::awsds::async::NewAsyncAWSDatasource(
      sqlframework::NewDatasource(athena, std::move(options)), athena);
  return ds->NewDatasource(ctx, settings);
}

}  // namespace tv::athena
