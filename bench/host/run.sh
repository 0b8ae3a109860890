#!/usr/bin/env bash
# Builds and runs the plugin process benchmarks: start-up, idle memory and per-call overhead.
# usage: bench/host/run.sh [build dir] [host_bench flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-bench}"
shift || true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j"${TV_JOBS:-2}" host_bench
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/host/host_bench" "$@"
