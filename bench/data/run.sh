#!/bin/sh
# Runs the frame encoding benchmark (three repetitions) and prints the medians and the ratios of
# the Arrow encoding to each memcpy floor, against the budgets:
#   Arrow encoding / memcpy into a fresh huge-page buffer <= 2; JSON encoding >= 200 MB/s.
# Usage: bench/data/run.sh [build dir]  (default: build, configured and built as needed)
set -eu
target=data_frame_bench
. "$(dirname "$0")/../build_target.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/data/data_frame_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json \
  >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
med = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        med[b["run_name"]] = b
# Wall time: page faults are paid in kernel time, which CPU time of the thread also counts.
t = lambda name: med[name]["real_time"]
arrow = t("BM_MarshalArrow")
warm, fresh, huge = t("BM_Memcpy/0"), t("BM_Memcpy/1"), t("BM_Memcpy/2")
json_mbs = med["BM_FrameToJSON"]["bytes_per_second"] / 1e6
print(f"Arrow encoding {arrow:.1f} ms; memcpy of its bytes: warm {warm:.1f} ms, fresh {fresh:.1f} ms, "
      f"fresh huge-page {huge:.1f} ms")
print(f"ratios: to warm {arrow / warm:.2f}, to fresh {arrow / fresh:.2f}, "
      f"to fresh huge-page {arrow / huge:.2f} (budget 2)")
print(f"JSON encoding {json_mbs:.0f} MB/s (budget 200)")
ok = arrow / huge <= 2 and json_mbs >= 200
print("within budget" if ok else "OVER BUDGET")
sys.exit(0 if ok else 1)
PY
