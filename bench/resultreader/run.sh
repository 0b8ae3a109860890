#!/bin/sh
# Runs the result-path benchmark three times and prints the median ratio of reading a 1,000-row,
# six-column page (decode, reader, scan into the scan types) to simdjson's plain parse of the
# same bytes, in thread CPU time (budget: 3).
# Usage: bench/resultreader/run.sh [build dir]  (default: build, configured and built as needed)
set -eu
target=resultreader_bench
. "$(dirname "$0")/../build_target.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/resultreader/resultreader_bench" --benchmark_filter='BM_ReadPageVsPlainParse/0' \
  --benchmark_repetitions=3 --benchmark_out="$out" --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
ratios = sorted(b["ratio"] for b in runs)
read = statistics.median(b["read_us"] for b in runs)
plain = statistics.median(b["plain_us"] for b in runs)
ratio = statistics.median(ratios)
print(f"read {read:.1f} us, plain parse {plain:.1f} us per page; ratio runs {ratios}, "
      f"median {ratio:.2f} (budget 3)")
print("within budget" if ratio <= 3 else "OVER BUDGET")
sys.exit(0 if ratio <= 3 else 1)
PY
