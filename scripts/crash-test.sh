#!/usr/bin/env bash
# make crash-test: every road of the crash test in a process of its own, side by side,
# then each road's output and a total line. The roads wait on flushes and on their
# children far more than they compute, so side by side they take about the time of the
# longest one instead of the sum.
# Usage: scripts/crash-test.sh TEST_PROGRAM KILLS [CUTS]
set -uo pipefail
program=$1
kills=$2
cuts=${3:-$kills}

roads=()
suite=""
while IFS= read -r line; do
  case "$line" in
    RecordedActionCrash.) suite=$line ;;
    "  "*) [ -n "$suite" ] && roads+=("$suite${line#  }") ;;
    *) suite="" ;;
  esac
done < <("$program" --gtest_list_tests --gtest_filter='RecordedActionCrash.*' | sed 's/  #.*//')
if [ ${#roads[@]} -eq 0 ]; then
  echo "crash-test: $program lists no RecordedActionCrash test" >&2
  exit 1
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for i in "${!roads[@]}"; do
  TARNU_CRASH_KILLS=$kills TARNU_CRASH_CUTS=$cuts "$program" --gtest_filter="${roads[$i]}" >"$logs/$i" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!roads[@]}"; do
  wait "${pids[$i]}" || failed=1
done

for i in "${!roads[@]}"; do
  grep -v '^\(crash\|cut\) trials, all roads:' "$logs/$i"
done
# The roads' summary lines read "crash trials, ROAD: R runs, K killed mid-run, S actions
# settled at restart, V violations" for the kills, and "cut trials, ROAD: ..." for the
# power cuts, whose runs are killed too and then cut.
for kind in crash cut; do
  grep -h "^$kind trials, " "$logs"/* | grep -v "^$kind trials, all roads:" | awk -F': ' -v kind="$kind" '
    { split($NF, n, /[^0-9]+/); runs += n[1]; killed += n[2]; settled += n[3]; found += n[4] }
    END { printf "%s trials, all roads: %d runs, %d killed mid-run, %d actions settled at restart, %d violations\n", kind, runs, killed, settled, found }'
done
exit $failed
