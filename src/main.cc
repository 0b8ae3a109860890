// The program entry of the data-source plugin.
#include "athena/factory.h"
#include "sdk/backend/datasource/manage.h"

int main(int argc, char** argv) {
  return tv::datasource::Main("tavolin-athena-datasource", tv::athena::NewDatasource, argc, argv);
}
