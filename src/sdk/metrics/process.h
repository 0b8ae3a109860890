// The standard process metrics, read from /proc at gather time.
//
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds and process_threads. A value that
// cannot be read is left out of that gathering rather than failing it.
#pragma once

#include <memory>

#include "sdk/metrics/metrics.h"

namespace tv::metrics {

std::shared_ptr<Collector> NewProcessCollector();

}  // namespace tv::metrics
