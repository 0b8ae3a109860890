// The demo database of athena-local --demo: web request logs of the last 30 days.
#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "core/error.h"

namespace tv::athenalocal {

// Creates (or refreshes) <data_dir>/demo.sqlite with the table "requests" (time TIMESTAMP,
// region, service, method, path VARCHAR, status BIGINT, latency_ms DOUBLE, bytes BIGINT,
// cached BOOLEAN, day DATE) and the small table "services" (name, team, tier). The rows come from
// a fixed seed and end at `now`; a database whose newest row is more than an hour old is built
// again so that "the last day" always holds data. rows: how many request rows.
Error EnsureDemoDatabase(const std::string& data_dir, absl::Time now, int64_t rows = 300000);

}  // namespace tv::athenalocal
