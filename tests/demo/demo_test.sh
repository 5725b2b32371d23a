#!/usr/bin/env bash
# demo_test.sh SOURCE_DIR BUILD_DIR: runs scripts/demo --headless twice on one new customer
# machine, expecting the repair and then the refusal, and removes the machine when both came out
# as expected (it is kept for a look otherwise).
set -euo pipefail
source_dir="$1"
build_dir="$2"

work="$(mktemp -d /tmp/corvane-demo-test.XXXXXX)"
machine="$work/machine"
failed=""
expect() { # expect TEXT FILE
  grep -qF -- "$1" "$2" || { echo "demo_test: missing from the output: $1" >&2; failed=1; }
}

unset DISPLAY
"$source_dir/scripts/demo" --build-dir "$build_dir" --machine-dir "$machine" | tee "$work/first.log"
expect "[alert]   已完成升级，数据已保留" "$work/first.log"
expect "[answer]  打开Corvane" "$work/first.log"
expect "[open]    stopped" "$work/first.log"
expect "   run log:          " "$work/first.log"
expect "结果：已完成。新版应用在 " "$work/first.log"
for picture in 01-window 02-running-1 03-success-alert 04-opened; do
  [ -s "$machine/runs/1/screenshots/$picture.png" ] || { echo "demo_test: no $picture.png" >&2; failed=1; }
done

"$source_dir/scripts/demo" --build-dir "$build_dir" --reuse "$machine" | tee "$work/second.log"
expect "此工具仅修复 21.6；当前应用不是 21.6，无需重复修复。" "$work/second.log"
expect "refused, as expected" "$work/second.log"
# The button is pressed once per run, and the run ends with its alert (not by the time limit).
for log in first second; do
  clicks="$(grep -c '^\[click\]' "$work/$log.log" || true)"
  [ "$clicks" = 1 ] || { echo "demo_test: the $log run pressed the button $clicks times" >&2; failed=1; }
done
! grep -q "the window never came up" "$work/second.log" || { echo "demo_test: the second run lost its window" >&2; failed=1; }

if [ -n "$failed" ]; then
  echo "demo_test: the customer machine is kept at $machine" >&2
  exit 1
fi
rm -rf "$work"
