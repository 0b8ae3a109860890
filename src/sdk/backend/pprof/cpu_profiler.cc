#include "sdk/backend/pprof/cpu_profiler.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <type_traits>

namespace tv::pprof {
namespace {

struct Loaded {
  CpuProfilerLib lib{};
  std::string error;  // empty when loaded
};

Loaded Load(const std::string& soname) {
  Loaded out;
  const std::string prefix = "the CPU profiler library could not be loaded: ";
  // Kept for the life of the process: a running profile holds a signal handler inside it.
  void* h = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    out.error = prefix + (why ? why : soname + ": unknown error");
    return out;
  }
  bool ok = true;
  auto bind = [&](auto& fn, const char* name) {
    void* sym = dlsym(h, name);
    if (!sym) {
      if (ok) out.error = prefix + soname + " has no symbol " + name;
      ok = false;
      return;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(out.lib.start, "ProfilerStart");
  bind(out.lib.stop, "ProfilerStop");
  bind(out.lib.current_state, "ProfilerGetCurrentState");
  return out;
}

}  // namespace

Result<const CpuProfilerLib*> LoadCpuProfiler(const std::string& soname) {
  static std::mutex mu;
  // Never destroyed: the libraries stay loaded until the process ends.
  static auto* loaded = new std::map<std::string, Loaded>();
  std::lock_guard lock(mu);
  auto it = loaded->find(soname);
  if (it == loaded->end()) it = loaded->emplace(soname, Load(soname)).first;
  if (!it->second.error.empty()) return Error::New(it->second.error);
  return &it->second.lib;
}

}  // namespace tv::pprof
