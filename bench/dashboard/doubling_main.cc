// The plugin with the doubling back-off it used to poll with, for the dashboard benchmark's
// comparison only.
#include "athena/factory.h"
#include "aws/sql/api/wait.h"
#include "sdk/backend/datasource/manage.h"

int main(int argc, char** argv) {
  tv::aws::sql::api::SetPollSchedule(tv::aws::sql::api::PollSchedule::kDoubling);
  return tv::datasource::Main("tavolin-athena-datasource", tv::athena::NewDatasource, argc, argv);
}
