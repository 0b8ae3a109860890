/*
 * Reports CPU time, memory, threads, descriptors and start time of the running process as metric
 * samples. The collector builds its descriptors once in its constructor, hands them out in
 * Describe and attaches the same ones to the samples in Collect. Collect reads the system afresh
 * through helpers that return false on failure, and a failed helper costs only the samples that
 * depend on it.
 */
#include "sdk/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fd_io.h"

namespace tv::metrics {
namespace {

// Filled by ReadStat only when it returns true. start_ticks holds seconds since boot, vsize bytes,
// and rss_pages pages that Collect still multiplies by the page size.
struct ProcStat {
  double cpu_seconds = 0;
  double threads = 0;
  double start_ticks = 0;
  double vsize = 0;
  double rss_pages = 0;
};

// Fields of /proc/self/stat after the command name (which may hold blanks and parentheses).
bool ReadStat(ProcStat* st) {
  Result<std::string> read = ReadFile("/proc/self/stat");
  if (!read.ok()) return false;
  const std::string& text = *read;
  // The last parenthesis ends the command name even if the name holds some itself: in "7 (a) b) S
  // 1" the text after it starts at S.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string tok; in >> tok;) f.push_back(tok);
  // Field 24 is the highest one read and sits at index 21, so 22 entries keep the lookups below in
  // range.
  if (f.size() < 22) return false;
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return false;
  auto num = [&](int field) { return std::strtod(f[field - 3].c_str(), nullptr); };
  st->cpu_seconds = (num(14) + num(15)) / static_cast<double>(ticks);
  st->threads = num(20);
  st->start_ticks = num(22) / static_cast<double>(ticks);
  st->vsize = num(23);
  st->rss_pages = num(24);
  return true;
}

bool BootTime(double* out) {
  Result<std::string> read = ReadFile("/proc/stat");
  if (!read.ok()) return false;
  const std::string& text = *read;
  // The leading newline ties the match to the start of a line. The match is 7 characters long,
  // hence the offset at which the number begins.
  auto pos = text.find("\nbtime ");
  if (pos == std::string::npos) return false;
  *out = std::strtod(text.c_str() + pos + 7, nullptr);
  return true;
}

bool OpenFds(double* out) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return false;
  double n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  *out = n;
  return true;
}

class ProcessCollector final : public Collector {
 public:
  ProcessCollector() {
    auto desc = [](const char* name, const char* help) {
      return std::make_shared<const Desc>(name, help, std::vector<std::string>{}, Labels{});
    };
    cpu_ = desc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.");
    open_fds_ = desc("process_open_fds", "Number of open file descriptors.");
    max_fds_ = desc("process_max_fds", "Maximum number of open file descriptors.");
    vsize_ = desc("process_virtual_memory_bytes", "Virtual memory size in bytes.");
    rss_ = desc("process_resident_memory_bytes", "Resident memory size in bytes.");
    start_ = desc("process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.");
    threads_ = desc("process_threads", "Number of OS threads in the process.");
  }

  std::vector<std::shared_ptr<const Desc>> Describe() const override {
    return {cpu_, open_fds_, max_fds_, vsize_, rss_, start_, threads_};
  }

  void Collect(std::vector<Sample>& out) const override {
    auto add = [&](const std::shared_ptr<const Desc>& d, MetricType t, double v) {
      Sample s{d, t, {}};
      s.metric.value = v;
      out.push_back(std::move(s));
    };
    ProcStat st;
    if (ReadStat(&st)) {
      add(cpu_, MetricType::kCounter, st.cpu_seconds);
      add(vsize_, MetricType::kGauge, st.vsize);
      long page = sysconf(_SC_PAGESIZE);
      // sysconf returns -1 on failure, which would make the size negative, so 4096 is used then.
      add(rss_, MetricType::kGauge, st.rss_pages * static_cast<double>(page > 0 ? page : 4096));
      add(threads_, MetricType::kGauge, st.threads);
      double boot;
      // With btime 1700000000 and a start 12345 ticks after boot at 100 ticks per second, the sum
      // is 1700000123.45. Without the boot time only this sample is left out.
      if (BootTime(&boot)) add(start_, MetricType::kGauge, boot + st.start_ticks);
    }
    double fds;
    if (OpenFds(&fds)) add(open_fds_, MetricType::kGauge, fds);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      add(max_fds_, MetricType::kGauge, static_cast<double>(rl.rlim_cur));
    }
  }

 private:
  std::shared_ptr<const Desc> cpu_, open_fds_, max_fds_, vsize_, rss_, start_, threads_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace tv::metrics
