#!/usr/bin/env bash
# Builds and runs the soak: bench/soak/run.sh [build dir] [soak_bench flags...]
#   bench/soak/run.sh build --minutes 20 --out /tmp/soak     the soak, table and plot in /tmp/soak
#   bench/soak/run.sh build --exit-runs 20                   the exit after Shutdown, 20 runs
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
shift || true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j"${TV_JOBS:-2}" soak_bench
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/soak/soak_bench" "$@"
