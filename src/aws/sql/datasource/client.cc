/*
 * Holds the parts of the templated client that do not depend on its type parameters: the cache
 * key, the filling of a settings record and the wording of errors. The client fills a fresh
 * record, builds an API client from it and stores that under the key, so a later call with the
 * same ID and options finds it. The context readers at the end stand apart and share no state with
 * these steps.
 */
#include "aws/sql/datasource/client.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"

namespace tv::aws::sql::datasource {
namespace {

// "<cause>: <suffix>" with the cause kept recognisable.
Error WithSuffix(const Error& cause, const char* suffix) {
  return Error::WithCauses(absl::StrCat(cause.Text(), ": ", suffix), {cause});
}

}  // namespace

// ID 7 with options b=2 and a=1 gives "7-map[a:1 b:2]"; no options give "7-map[]".
std::string APIKey(int64_t id, const api::Options& options) {
  // std::map keeps its keys in ascending byte order already.
  std::string key = absl::StrCat(id, "-map[");
  bool first = true;
  for (const auto& [k, v] : options) {
    if (!first) key += ' ';
    first = false;
    absl::StrAppend(&key, k, ":", v);
  }
  key += ']';
  return key;
}

namespace client_steps {

Error FillSettings(models::Settings* s,
                   const std::optional<backend::DataSourceInstanceSettings>& stored, int64_t id,
                   const api::Options& options) {
  if (!stored) {
    return Errorf("unable to find stored configuration for datasource %d. Initialize it first", id);
  }
  // A failed load returns before the options are applied; only its text is carried on, not the
  // cause itself.
  if (Error err = s->Load(*stored)) {
    return Error::New(absl::StrCat("error reading settings: ", err.Text()));
  }
  s->Apply(options);
  return Error();
}

Error CreateError(const Error& cause, const char* what) {
  // A loader can succeed yet hand back a null pointer, which leaves no cause to wrap.
  if (!cause)
    return Error::New(absl::StrCat("the data source gave no ", what, ": Failed to create client"));
  return WithSuffix(cause, "Failed to create client");
}

Error ConnectError(const Error& cause, bool async) {
  return WithSuffix(cause, async ? "failed to connect to database (check hostname and port)"
                                 : "failed to connect to database (check hostname and port?)");
}

}  // namespace client_steps

std::string FormatTimeDefault(absl::Time t) {
  // Go's default form: fractional seconds only when not zero, numeric offset and zone name.
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t, absl::UTCTimeZone());
}

int64_t GetDatasourceID(const Context& ctx) {
  const backend::PluginContext* pc = ctx.Value(backend::PluginContextKey());
  // A plugin context may carry no data source settings, so both are checked before the ID is read.
  if (pc == nullptr || !pc->DataSourceInstanceSettings) return 0;
  return pc->DataSourceInstanceSettings->ID;
}

std::string GetDatasourceLastUpdatedTime(const Context& ctx) {
  const backend::PluginContext* pc = ctx.Value(backend::PluginContextKey());
  if (pc == nullptr || !pc->DataSourceInstanceSettings) return "";
  return FormatTimeDefault(pc->DataSourceInstanceSettings->Updated);
}

}  // namespace tv::aws::sql::datasource
