// The CPU profiler library, loaded when a CPU profile is first asked for.
//
// Profiling is opt-in and rarely switched on, so the process does not link the library: the
// first request for a CPU profile loads it (and the libraries it needs) with dlopen and resolves
// the three entry points in use. A library that cannot be loaded is reported, not fatal: the
// profile endpoint answers with the reason.
//
// Thread safety: each library name is loaded once, by whichever call comes first; the result is
// shared and never unloaded.
#pragma once

#include <gperftools/profiler.h>

#include <string>

#include "core/error.h"

namespace tv::pprof {

struct CpuProfilerLib {
  decltype(&::ProfilerStart) start;
  decltype(&::ProfilerStop) stop;
  decltype(&::ProfilerGetCurrentState) current_state;
};

// The library `soname`, loaded on the first call for that name. Errors: "the CPU profiler
// library could not be loaded: REASON" (dlopen's or dlsym's text).
Result<const CpuProfilerLib*> LoadCpuProfiler(const std::string& soname);

}  // namespace tv::pprof
