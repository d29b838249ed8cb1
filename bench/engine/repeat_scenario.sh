#!/usr/bin/env bash
# Runs one engine_bench scenario many times beside busy threads and counts the runs that failed: the
# bench's own failure (a child that died or did not connect, no picture) or a child's abort on its
# standard error (heap corruption found by malloc, a sanitizer's report). Each run's output is kept.
#
#   bench/engine/repeat_scenario.sh <engine_bench> <scenario> [runs (50)] [busy threads (4)] [out dir]
set -uo pipefail
bench=$1
scenario=$2
runs=${3:-50}
busy=${4:-4}
out=${5:-$(mktemp -d "${TMPDIR:-/tmp}/repeat-$scenario.XXXXXX")}
mkdir -p "$out"

spinners=()
stop_spinners() { for p in "${spinners[@]}"; do kill "$p" 2>/dev/null; done; }
trap stop_spinners EXIT
for _ in $(seq "$busy"); do
  (while :; do :; done) &
  spinners+=($!)
done

failed=0
aborted=0
for i in $(seq "$runs"); do
  "$bench" --scenario "$scenario" >"$out/run-$i.log" 2>"$out/run-$i.err"
  rc=$?
  verdict=ok
  if grep -q -E "malloc\(\)|free\(\)|corrupted|Aborted|AddressSanitizer|ThreadSanitizer|Segmentation" "$out/run-$i.err"; then
    verdict=aborted
    aborted=$((aborted + 1))
  fi
  if [ "$rc" -ne 0 ] || grep -q -E "a child failed|did not connect|no frame was presented" "$out/run-$i.log"; then
    [ "$verdict" = ok ] && verdict=failed
    failed=$((failed + 1))
  fi
  echo "run $i: $verdict (exit $rc; $(uptime | sed 's/.*load average: //'))"
done
echo "$scenario: $runs runs beside $busy busy threads, $failed failed, $aborted with an abort ($out)"
[ "$failed" -eq 0 ] && [ "$aborted" -eq 0 ]
