#!/usr/bin/env bash
# The build's ditto against cp -a on the trees the repair copies: an application of 300 MiB in
# 3,000 files, a data directory of 1 GiB in 20,000 files, and one of 4 files of 1 GiB. Each copy
# starts with its tree in the page cache and a fresh destination on the same volume; the best of
# $RUNS runs (3 unless set) counts. Timed on every processor this shell may use and on two of
# them (taskset -c $TWO_PROCESSORS, 0,1 unless set). With DITTO_BEFORE set to another ditto (an
# earlier build's, say) that one is timed too. Exits non-zero when a target is missed.
# Usage: bench/ditto.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
cmake --build "$build" --target ditto >/dev/null
ditto=$build/libexec/corvane-update-recovery/ditto
runs=${RUNS:-3}
two=${TWO_PROCESSORS:-0,1}

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-ditto-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mib=1048576

source "$(dirname "$0")/trees.sh"

echo "Generating the trees in $work (deleted afterwards)..."
fill "$work/application" 3000 $((300 * mib))
fill "$work/data" 20000 $((1024 * mib))
fill_large "$work/large" 4
sync

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
seconds() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1e6 }'; }
missed=0

# best PROCESSORS TREE COMMAND...: the best time of $runs copies of TREE, in microseconds, in $t.
best() {
  local processors=$1 tree=$2 run start elapsed
  shift 2
  t=
  for ((run = 0; run < runs; run++)); do
    rm -rf "$work/copy"
    sync
    find "$work/$tree" -type f -exec cat {} + >/dev/null
    start=$(now)
    if [[ $processors == all ]]; then
      "$@" "$work/$tree" "$work/copy"
    else
      taskset -c "$processors" "$@" "$work/$tree" "$work/copy"
    fi
    elapsed=$(($(now) - start))
    if [[ -z $t || $elapsed -lt $t ]]; then t=$elapsed; fi
  done
  rm -rf "$work/copy"
}

# compare TREE PROCESSORS TARGET: ditto, the earlier ditto if any, and cp -a on TREE; the target
# is met when ditto takes no more than TARGET times what cp -a takes.
compare() {
  local tree=$1 processors=$2 target=$3 t_ditto t_cp ratio verdict before=
  best "$processors" "$tree" "$ditto"
  t_ditto=$t
  if [[ -n ${DITTO_BEFORE:-} ]]; then
    best "$processors" "$tree" "$DITTO_BEFORE"
    before=" $DITTO_BEFORE $(seconds "$t") s,"
  fi
  best "$processors" "$tree" cp -a
  t_cp=$t
  ratio=$(awk -v a="$t_ditto" -v b="$t_cp" 'BEGIN { printf "%.2f", a / b }')
  verdict=$(awk -v v="$ratio" -v t="$target" 'BEGIN { print v <= t ? "met" : "MISSED" }')
  [[ $verdict == met ]] || missed=1
  echo "$tree, processors $processors: ditto $(seconds "$t_ditto") s,$before cp -a $(seconds "$t_cp") s," \
    "ditto / cp -a = $ratio (target <= $target: $verdict)"
}

for tree in application data large; do
  compare "$tree" all 0.5
  compare "$tree" "$two" 1.25
done
exit $missed
