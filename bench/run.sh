#!/usr/bin/env bash
# Runs every benchmark of a built bench folder: bash bench/run.sh build/bench [work folder]
# The work folder (default $TMPDIR or /tmp) holds the 1 GiB sample and the small files.
set -uo pipefail
build=${1:?usage: bench/run.sh BUILD_FOLDER [WORK_FOLDER]}
work=${2:-${TMPDIR:-/tmp}}
status=0
for program in fingerprint_perftest move_perftest scan_perftest preview_perftest watcher_perftest ignore_perftest pending_perftest archive_perftest; do
  echo "== $program"
  "$build/bench/$program" "$work" || status=1
  echo
done
# History queries over a large action log (the store lives in a scratch folder), at
# 100,000 and at 1,000,000 records.
for records in 100000 1000000; do
  echo "== history_perftest $records"
  "$build/bench/history_perftest" "$work" "$records" || status=1
  echo
done
# The program without a desktop, started on folders of 0, 10,000 and 100,000 files.
echo "== invoke_startup_perftest"
"$build/bench/invoke_startup_perftest" "$work" || status=1
echo
# The same program holding two preview plans of 10,000 files: its resident memory.
echo "== invoke_memory_perftest"
"$build/bench/invoke_memory_perftest" "$work" || status=1
echo
# The desktop program in a desktop of its own (Xvfb and dbus-daemon): its start-up time,
# then its memory. Other WebKit programs running at the same time lower the PSS figures.
for program in startup_perftest memory_perftest; do
  echo "== $program"
  "$build/bench/$program" "$work" || status=1
  echo
done
# The review queue and the history in the real page (the program started through the
# driver, as the end-to-end tests start it, which webkit2gtk-driver provides).
echo "== page_perftest"
"$build/bench/page_perftest" "$work" || status=1
echo
exit $status
