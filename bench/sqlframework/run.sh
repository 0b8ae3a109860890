#!/bin/sh
# Runs the SQL framework benchmark and prints the ratio against its budget:
#   QueryData (1M rows x 4 columns, Arrow bytes at the client) / SQLite stepping <= 3;
# also prints the in-process figure (the same query without the serving path) and the plugin's
# resident memory after the queries (back under 60 MiB within a minute).
# Usage: bench/sqlframework/run.sh [build dir]  (default: build, configured and built as needed)
set -eu
target=sqlframework_bench
. "$(dirname "$0")/../build_target.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
rc=0
"$build/bench/sqlframework/sqlframework_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json \
  || rc=$?
/usr/bin/python3 - "$out" "$rc" <<'PY'
import json, sys
med = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        med[b["run_name"].split("/min_time")[0]] = b
# Wall time: the plugin works in its own process.
q, s = med["BM_QueryDataArrow"]["real_time"], med["BM_SqliteStep"]["real_time"]
p = med["BM_QueryDataInProcess"]["real_time"]
ratio = q / s
print(f"SQLite stepping {s:.0f} ms; in process (query, frame, Arrow) {p:.0f} ms: ratio {p / s:.2f}")
print(f"QueryData to Arrow bytes at the client {q:.0f} ms: ratio {ratio:.2f} (budget 3)")
ok = ratio <= 3 and sys.argv[2] == "0"
print("within budget" if ok else "OVER BUDGET")
sys.exit(0 if ok else 1)
PY
