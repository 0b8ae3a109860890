#!/usr/bin/env bash
# Builds and runs the soak: bench/soak/run.sh [build dir] [soak_bench flags...]
#   bench/soak/run.sh build --minutes 20 --out /tmp/soak     the soak, table and plot in /tmp/soak
#   bench/soak/run.sh build --exit-runs 20                   the exit after Shutdown, 20 runs
set -euo pipefail
target=soak_bench
. "$(dirname "$0")/../build_target.sh"
shift || true
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/soak/soak_bench" "$@"
