#!/usr/bin/env bash
# Builds (Release) and runs the dashboard benchmark: 40 panels refreshed at once against
# athena-local --realistic, read by the plugin, by a client on its old doubling back-off and by
# boto3 polling every second; prints every run, the medians and the budgets:
#   every answer <= 1.10 x its query's run time + 0.5 s, status requests <= 5/s, 0 errors.
# The benchmark stops every process it starts, also on failure or interruption.
# usage: bench/dashboard/run.sh [build dir] [dashboard_bench flags: --runs N]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-bench}"
shift || true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j"${TV_JOBS:-2}" dashboard_bench >/dev/null
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/dashboard/dashboard_bench" "$@"
