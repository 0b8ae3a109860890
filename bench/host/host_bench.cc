// Plugin process budgets, each measured next to a baseline taken in the same run:
//   start-up to the handshake line, next to a minimal gRPC server on a Unix socket;
//   idle resident memory after the handshake;
//   median round trip of CheckHealth without data-source settings, next to the gRPC health
//   check on the same connection (both sent as raw bytes through the same client path).
//
// usage: host_bench [-plugin EXE] [-floor EXE] [-runs N] [-calls N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proc_status.h"
#include "process.h"
#include "requests.h"

namespace {

using tv::host::Millis;
using tv::host::PluginProcess;
using tv::host::ProcessOptions;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The started process, or null after printing why. Callers return from main on null, so that
// every process already started is shut down by its owner's destructor (std::exit would leave
// them running).
std::unique_ptr<PluginProcess> StartOrNull(const std::string& exe) {
  ProcessOptions o;
  o.executable = exe;
  auto p = PluginProcess::Start(o);
  if (!p.ok()) {
    std::fprintf(stderr, "starting %s: %s\n", exe.c_str(), p.error().Text().c_str());
    return nullptr;
  }
  return std::move(p).value();
}

// Median start-up to the handshake line, in milliseconds, alternating the two executables so
// that both see the same machine load.
std::optional<std::pair<double, double>> StartupMedians(const std::string& floor,
                                                        const std::string& plugin, int runs) {
  std::vector<double> f, p;
  for (int i = 0; i < runs; ++i) {
    for (int which = 0; which < 2; ++which) {
      auto proc = StartOrNull(which == 0 ? floor : plugin);
      if (!proc) return std::nullopt;
      double ms = std::chrono::duration<double, std::milli>(proc->startup_time()).count();
      (which == 0 ? f : p).push_back(ms);
      (void)proc->Shutdown(Millis(5000));
    }
  }
  return std::make_pair(Median(f), Median(p));
}

double RoundTripMedianUs(PluginProcess& p, const std::string& method, const std::string& req,
                         int calls, int* failures) {
  std::vector<double> t;
  t.reserve(calls);
  std::string resp;
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    grpc::Status st = tv::host::RawUnaryCall(p.channel(), method, req, &resp);
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!st.ok()) ++*failures;
  }
  return Median(t);
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin;
#ifdef TV_PLUGIN_EXE
  plugin = TV_PLUGIN_EXE;
#endif
  std::string floor = TV_FLOOR_SERVER;
  int runs = 20, calls = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-plugin")
      plugin = argv[i + 1];
    else if (a == "-floor")
      floor = argv[i + 1];
    else if (a == "-runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "-calls")
      calls = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: host_bench [-plugin EXE] [-floor EXE] [-runs N] [-calls N]\n");
      return 2;
    }
  }
  if (plugin.empty()) {
    std::fprintf(stderr, "host_bench: no plugin executable (use -plugin)\n");
    return 2;
  }
  bool ok = true;

  auto medians = StartupMedians(floor, plugin, runs);
  if (!medians) return 1;
  auto [floor_ms, plugin_ms] = *medians;
  double startup_ratio = plugin_ms / floor_ms;
  ok &= startup_ratio <= 1.5;
  std::printf(
      "startup to handshake (median of %d): plugin %.2f ms, floor %.2f ms, ratio %.2f "
      "(budget 1.5) %s\n",
      runs, plugin_ms, floor_ms, startup_ratio, startup_ratio <= 1.5 ? "OK" : "OVER");

  auto p = StartOrNull(plugin);
  if (!p) return 1;
  auto f = StartOrNull(floor);
  if (!f) return 1;
  std::this_thread::sleep_for(Millis(1000));
  long rss = tv::bench::StatusKiB(p->pid(), "VmRSS:"),
       floor_rss = tv::bench::StatusKiB(f->pid(), "VmRSS:");
  ok &= rss >= 0 && rss < 30 * 1024;
  std::printf("idle VmRSS after handshake: plugin %.1f MiB, floor %.1f MiB (budget 30 MiB) %s\n",
              rss / 1024.0, floor_rss / 1024.0, rss >= 0 && rss < 30 * 1024 ? "OK" : "OVER");
  (void)f->Shutdown(Millis(5000));

  pluginv2::CheckHealthRequest ch;
  ch.mutable_plugincontext()->set_pluginid("tavolin-athena-datasource");
  ch.mutable_plugincontext()->set_orgid(1);
  std::string ch_bytes = ch.SerializeAsString();
  std::string hc_bytes = std::string("\x0a\x06plugin", 8);
  const std::string kCheckHealth = "/pluginv2.Diagnostics/CheckHealth";
  const std::string kHealth = "/grpc.health.v1.Health/Check";
  int fails_ch = 0, fails_hc = 0, warm = 0;
  RoundTripMedianUs(*p, kCheckHealth, ch_bytes, 300, &warm);
  RoundTripMedianUs(*p, kHealth, hc_bytes, 300, &warm);
  // Alternate blocks so that both see the same load.
  std::vector<double> ch_med, hc_med;
  const int kBlocks = 10;
  for (int b = 0; b < kBlocks; ++b) {
    ch_med.push_back(RoundTripMedianUs(*p, kCheckHealth, ch_bytes, calls / kBlocks, &fails_ch));
    hc_med.push_back(RoundTripMedianUs(*p, kHealth, hc_bytes, calls / kBlocks, &fails_hc));
  }
  double ch_us = Median(ch_med), hc_us = Median(hc_med), rt_ratio = ch_us / hc_us;
  ok &= rt_ratio <= 1.5;
  std::printf(
      "round trip (median, %d calls each): CheckHealth %.1f us (%d errors), health "
      "check %.1f us (%d errors), ratio %.2f (budget 1.5) %s\n",
      calls, ch_us, fails_ch, hc_us, fails_hc, rt_ratio, rt_ratio <= 1.5 ? "OK" : "OVER");
  (void)p->Shutdown(Millis(5000));
  return ok ? 0 : 1;
}
