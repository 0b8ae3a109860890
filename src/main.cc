// The program entry of the data-source plugin.
#include "sdk/backend/datasource/manage.h"

namespace {

// Builds the instance for one configured data source.
tv::Result<std::shared_ptr<tv::instancemgmt::Instance>> NewDatasourceInstance(
    const tv::Context&, const tv::backend::DataSourceInstanceSettings&) {
  return tv::Error::New("the Athena data source is not available in this build");
}

}  // namespace

int main(int argc, char** argv) {
  return tv::datasource::Main("tavolin-athena-datasource", NewDatasourceInstance, argc, argv);
}
