#!/bin/sh
# Runs the SQL benchmarks and prints the ratios against their budgets:
#   FrameFromRows / hand loop per row <= 3; LongToWide 2M rows / 1M rows <= 2.2.
# Usage: bench/sql/run.sh [build dir]  (default: build, configured and built as needed)
set -eu
target=sql_bench
. "$(dirname "$0")/../build_target.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/sql/sql_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json
/usr/bin/python3 - "$out" <<'PY'
import json, sys
# Medians per benchmark (names without the min_time suffix). CPU time decides: these machines are
# shared, so wall time also counts other people's work.
med = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        med[b["run_name"].split("/min_time")[0]] = b
def per_row(name, rows, key):
    return med[name][key] * 1e6 / rows  # times are in ms
n = 1000000
for key in ("cpu_time", "real_time"):
    ffr, hand = per_row("BM_FrameFromRows", n, key), per_row("BM_HandLoop", n, key)
    w1 = med["BM_LongToWide/1000000"][key]
    w2 = med["BM_LongToWide/2000000"][key]
    print(f"[{key}] FrameFromRows {ffr:.1f} ns/row, hand loop {hand:.1f} ns/row: "
          f"ratio {ffr / hand:.2f} (budget 3); LongToWide 1M {w1:.0f} ms, 2M {w2:.0f} ms: "
          f"ratio {w2 / w1:.2f} (budget 2.2)")
ffr = per_row("BM_FrameFromRows", n, "cpu_time") / per_row("BM_HandLoop", n, "cpu_time")
wide = med["BM_LongToWide/2000000"]["cpu_time"] / med["BM_LongToWide/1000000"]["cpu_time"]
ok = ffr <= 3 and wide <= 2.2
print("within budget" if ok else "OVER BUDGET")
sys.exit(0 if ok else 1)
PY
