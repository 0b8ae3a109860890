#!/usr/bin/env bash
# Builds (Release) and runs the Athena data-path benchmark: a 1,000,000-row result served by
# athena-local, read by the plugin process (QueryData, Arrow), by boto3 and by a bare page-fetch
# loop, whose page bodies simdjson then parses; prints every run, the medians and the budgets:
#   plugin CPU <= boto3 paging CPU / 10, plugin CPU <= 4 x simdjson parse of the page bodies,
#   plugin wall <= 1.25 x fetch loop,
#   plugin peak RSS <= idle RSS + 3 x Arrow bytes, and <= idle RSS + 1.5 x Arrow bytes;
# then the same result from an athena-local that answers 50 ms late, read by the plugin through
# its pages and through S3 (the result's CSV object), and the CSV object loaded by DuckDB on one
# thread (bench/athena/duckdb_csv.mjs; node and the package come from scripts/setup):
#   S3 wall <= paging wall / 10, S3 plugin CPU <= paging plugin CPU,
#   S3 plugin CPU <= 2 x DuckDB's single-threaded CSV load,
#   S3 plugin peak RSS <= idle RSS + 3 x Arrow bytes, and <= idle RSS + 1.5 x Arrow bytes.
# The benchmark stops every process it starts, also on failure or interruption.
# usage: bench/athena/run.sh [build dir] [athena_bench flags: --runs N, --rows N, --keep-data DIR,
#                                         --perf FILE, --only-s3]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-bench}"
shift || true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j2 athena_bench >/dev/null
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/athena/athena_bench" "$@"
