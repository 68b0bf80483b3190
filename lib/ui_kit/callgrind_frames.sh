#!/usr/bin/env bash
# Instructions per busy frame of each display, measured with callgrind: the
# difference between 101 frames and 1 frame, divided by 100, so that start-up
# does not count. The device has about 1.28 million cycles per 8 ms period.
# Usage: lib/ui_kit/callgrind_frames.sh <build dir>
set -euo pipefail
build="${1:-build}"
bin="$(find "$build" -name ui_kit_frames -type f -perm -u+x | head -1)"
[ -n "$bin" ] || { echo "ui_kit_frames not built in $build" >&2; exit 1; }
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" "$1" "$2" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
for display in front back; do
  one=$(count "$display" 1)
  many=$(count "$display" 101)
  per=$(( (many - one) / 100 ))
  echo "$display: $per instructions per frame ($(( per * 100 / 1280000 ))% of 1.28 M)"
done
