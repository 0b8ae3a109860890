// A GET of a 1 KiB body from a loopback server: through a client with the whole default
// middleware chain, and through a bare reused curl handle (the baseline), in the same run.
// Budget: the chain at most 1.3x the baseline.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <thread>

#include "sdk/backend/httpclient/client.h"

// Both benchmarks fetch the same URL from one in-process server, which TheServer starts on first
// use, so the server's cost is common to both times. One goes through a client built by
// tv::httpclient::New, the other through a single curl handle. Each is set up before its timed
// loop, which then holds just the request and the reading of its body.
extern "C" const char* TvBuildInfoJSON() {
  return R"({"pluginID":"tv-bench-plugin","version":"1.0.0"})";
}

namespace {

struct Server {
  httplib::Server srv;
  std::thread t;
  int port = 0;
  // The port is bound before the thread starts, so URL() is right as soon as the constructor
  // returns. The wait for is_running keeps the first request from racing the listener.
  Server() {
    // The server closes a connection after this many requests, so a low limit would put reconnects
    // into the timings.
    srv.set_keep_alive_max_count(1000000);
    srv.set_tcp_nodelay(true);
    srv.Get("/kib", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1024, 'x'), "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    t = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    srv.stop();
    t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/kib"; }
};

Server& TheServer() {
  // Not deleted, so the server thread keeps running until the process exits and ~Server does not
  // run for it.
  static Server* s = new Server();
  return *s;
}

void BM_DefaultChain(benchmark::State& state) {
  tv::httpclient::Options o;
  o.Labels = {{"datasource_type", "athena"}, {"datasource_name", "bench"}};
  auto c = tv::httpclient::New(o);
  if (!c.ok()) {
    state.SkipWithError(c.error().Text().c_str());
    return;
  }
  std::string url = TheServer().URL();
  for (auto _ : state) {
    auto res = (*c)->Get(tv::Context::Background(), url);
    if (!res.ok()) {
      state.SkipWithError(res.error().Text().c_str());
      return;
    }
    auto body = (*res)->ReadBody();
    benchmark::DoNotOptimize(body);
  }
}
// Wall time, because the server answers on another thread, whose work the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_DefaultChain)->UseRealTime();

// curl takes a return value other than size * n as a write error and fails the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_BareCurlHandle(benchmark::State& state) {
  CURL* h = curl_easy_init();
  std::string url = TheServer().URL();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  for (auto _ : state) {
    // Without this, each response would be appended to the previous ones and the string would grow
    // by 1,024 bytes per iteration.
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("curl failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(h);
}
BENCHMARK(BM_BareCurlHandle)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
