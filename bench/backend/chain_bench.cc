// The cost the default middleware chain adds to an in-process QueryData call: all nine
// middlewares, the no-op tracer, the default logger level writing JSON lines to a file, next to
// the same call without middlewares.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "sdk/backend/middleware.h"
#include "sdk/backend/serve/serve.h"
#include "sdk/log/log.h"

namespace {

using namespace tv;

// Does as little as a handler can, one empty response per query, so that the time measured is
// mostly the call path around it.
class Echo final : public backend::Handlers {
 public:
  Error QueryData(const Context&, const backend::QueryDataRequest& req,
                  std::shared_ptr<backend::QueryDataResponse>* resp) override {
    auto r = std::make_shared<backend::QueryDataResponse>();
    // Responses is keyed by RefID, so queries that share one end up as a single entry.
    for (const auto& q : req.Queries) r->Responses[q.RefID] = backend::DataResponse{};
    *resp = std::move(r);
    return Error();
  }
};

backend::QueryDataRequest Request() {
  backend::QueryDataRequest req;
  req.PluginContext.PluginID = "tavolin-athena-datasource";
  req.PluginContext.PluginVersion = "1.0.0";
  backend::DataSourceInstanceSettings ds;
  ds.ID = 1;
  ds.UID = "abc";
  ds.Name = "Athena";
  req.PluginContext.DataSourceInstanceSettings = ds;
  backend::DataQuery q;
  q.RefID = "A";
  req.Queries.push_back(q);
  req.Headers["http_X-Forwarded"] = "1";
  return req;
}

// The descriptor is static: the library may call a benchmark function several times while it
// settles the iteration count, and the file is opened and truncated only the first time. It stays
// open because the logger remains the default after the benchmark returns.
void InstallFileLogger() {
  static int fd = open("/tmp/tv_chain_bench.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  log::SetDefaultLogger(log::NewJsonLogger(log::Level::kDebug, [](std::string_view line) {
    // Each line is its own write call with no buffering, so the system call counts towards the
    // chain's cost.
    [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
  }));
}

// The baseline: same handler, request and context as the chain benchmark, so the difference
// between the two is what the middlewares add.
void BM_QueryDataWithoutMiddlewares(benchmark::State& state) {
  auto h = std::make_shared<Echo>();
  auto req = Request();
  Context ctx = Context::Background();
  for (auto _ : state) {
    // A new pointer each time, so allocating and freeing the response is timed in both benchmarks
    // alike.
    std::shared_ptr<backend::QueryDataResponse> resp;
    benchmark::DoNotOptimize(h->QueryData(ctx, req, &resp));
  }
}
BENCHMARK(BM_QueryDataWithoutMiddlewares);

void BM_QueryDataThroughDefaultChain(benchmark::State& state) {
  // Installed before the chain is built, so that the file logger is already the default whether a
  // middleware looks it up at construction or on a call.
  InstallFileLogger();
  auto h = *backend::HandlerFromMiddlewares(std::make_shared<Echo>(),
                                            backend::DefaultHandlerMiddlewares());
  auto req = Request();
  Context ctx = Context::Background();
  for (auto _ : state) {
    std::shared_ptr<backend::QueryDataResponse> resp;
    benchmark::DoNotOptimize(h->QueryData(ctx, req, &resp));
  }
}
BENCHMARK(BM_QueryDataThroughDefaultChain);

}  // namespace

BENCHMARK_MAIN();
