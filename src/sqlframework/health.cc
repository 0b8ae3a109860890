// The health check of a SQL data source: the default handle, connected and pinged.
#include <chrono>

#include "sqlframework/datasource.h"

namespace tv::sqlframework {

Error SQLDatasource::CheckHealth(const Context& ctx_in, const backend::CheckHealthRequest& req_in,
                                 std::shared_ptr<backend::CheckHealthResult>* result) {
  Context ctx = ctx_in;
  backend::CheckHealthRequest req = req_in;
  // The hook's context and request replace the originals for every later step, including the
  // headers given to Connect.
  if (check_health_mutator_)
    std::tie(ctx, req) = check_health_mutator_->MutateCheckHealth(ctx, req_in);

  const Metrics health = metrics_.WithEndpoint(kEndpointHealth);
  const auto start = std::chrono::steady_clock::now();
  // Called once on each return path, so every check that returns records one duration, hooks
  // included.
  auto observe = [&](const char* status) {
    health.CollectDuration(
        kSourceDownstream, status,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  // The returned error is null even for a failed check; the failure is in the result's status and
  // message.
  auto answer = [&](backend::CheckHealthResult r) {
    *result = std::make_shared<backend::CheckHealthResult>(std::move(r));
    return Error();
  };
  const int kError = static_cast<int>(backend::HealthStatus::kError);

  if (PreCheckHealth) {
    backend::CheckHealthResult r = PreCheckHealth(ctx, req);
    // Only an error status stops the check. With any other status the hook's result is dropped and
    // the connection is still tested.
    if (r.Status == kError) {
      observe(kStatusError);
      return answer(std::move(r));
    }
  }
  if (Error err = connector_->Connect(ctx, backend::GetHTTPHeaders(req.Headers))) {
    observe(kStatusError);
    return answer({kError, err.Text(), ""});
  }
  // Runs only after a successful connect, so the hook can turn a working connection into a failed
  // check but cannot rescue a failed one.
  if (PostCheckHealth) {
    backend::CheckHealthResult r = PostCheckHealth(ctx, req);
    if (r.Status == kError) {
      observe(kStatusError);
      return answer(std::move(r));
    }
  }
  observe(kStatusOK);
  return answer({static_cast<int>(backend::HealthStatus::kOk), "Data source is working", ""});
}

}  // namespace tv::sqlframework
