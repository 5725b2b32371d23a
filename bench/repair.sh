#!/usr/bin/env bash
# Whole repairs of generated customer machines through repair-driver with a local archive,
# against the upgrade a careful support engineer would script instead (bench/upgrade-by-hand:
# cp -a of both trees, sha256sum of each tree and each copy compared, tar -xzf beside the
# application, two mv), all measured in this run:
#   - the repair, with the time of each of its phases;
#   - the script with xargs -P $(nproc): the yardstick;
#   - the script with one sha256sum at a time (-P 1);
# first on all processors, then the same three under taskset on two (where nproc, and so the
# script's -P, is 2). The rounds are interleaved, and every run starts from a fresh copy of the
# machine, generated once: the copy is made, flushed to disk and left in the page cache, the
# generated original dropped from it, before the clock starts. Each figure is the median of the
# rounds.
#
# The application is 300 MiB in 3,000 files on both machines; the data directory is 1 GiB in
# 20,000 files on the reference machine and 4 files of 1 GiB on the second. The targets, on each
# machine: on all processors the repair takes at most 0.6 of the script's time and at most 0.2
# of the one-at-a-time script's; on two processors at most 0.6 of the script's. Exits non-zero
# when one is missed.
#
# Usage: bench/repair.sh BUILD_DIR [--rounds N] [--quick | --large] [--cores LIST]
#   --rounds N     rounds on each machine (default 3)
#   --quick        the reference machine only
#   --large        the machine with few large files only
#   --cores LIST   the two processors for taskset (default 0,1)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "$1" && pwd)
shift
rounds=3 quick=0 large=0 cores=0,1
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --large) large=1; shift ;;
    --cores) cores=$2; shift 2 ;;
    *) echo "usage: bench/repair.sh BUILD_DIR [--rounds N] [--quick | --large] [--cores LIST]" >&2; exit 2 ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "--rounds needs a positive number" >&2; exit 2; }

started=${EPOCHREALTIME/./}
cmake --build "$build" --target repair-driver codesign lipo ditto corvane_sample >/dev/null
driver=$build/bin/repair-driver
codesign=$build/libexec/corvane-update-recovery/codesign
by_hand=$here/upgrade-by-hand
corvane_id=$(sed -n 's/^CORVANE_ID:STRING=//p' "$build/CMakeCache.txt")
processors=$(nproc)
few=$(taskset -c "$cores" nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

mib=1048576
gib=$((1024 * mib))
case "$(uname -m)" in
  aarch64 | arm64) arch=arm64 package=corvane-serato-21.8.3-apple-silicon.app.tar.gz ;;
  *) arch=x86_64 package=corvane-serato-21.8.3-intel.app.tar.gz ;;
esac

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
seconds() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
missed=0
report() {  # report TEXT VALUE TARGET: met when VALUE <= TARGET
  local v
  v=$(awk -v v="$2" -v t="$3" 'BEGIN { print v <= t ? "met" : "MISSED" }')
  [[ $v == met ]] || missed=1
  echo "$1 (target <= $3: $v)"
}

source "$here/trees.sh"

# uncache PATH...: drops the (clean) pages of every file under each PATH from the page cache.
uncache() {
  python3 - "$@" <<'PY'
import os, sys
for root in sys.argv[1:]:
    for folder, _, files in os.walk(root):
        for name in files:
            try:
                fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
PY
}

echo "Generating the application and its package in $work (deleted afterwards)..."
fill "$work/payload" 3000 $((300 * mib))
prototype=$work/prototype/Corvane.app
"$source_dir/sample/make-bundle.sh" "$prototype" 21.6 "$corvane_id" "$build/sample/work/x86_64-21.6/Corvane"
cp -a "$work/payload" "$prototype/Contents/Resources/payload"
"$codesign" --sign - --force --deep "$prototype"

new_bundle=$work/publish/Corvane.app
"$source_dir/sample/make-bundle.sh" "$new_bundle" 21.8.3 "$corvane_id" "$build/sample/work/$arch-21.8.3/Corvane"
cp -a "$work/payload" "$new_bundle/Contents/Resources/payload"
rm -rf "$work/payload"
archive=$work/$package
read -r name sha bytes < <("$source_dir/scripts/make-package" "$new_bundle" "$archive" --codesign "$codesign")
rm -rf "$work/publish"

# Each figure is kept as one line of seconds in $work/results/MACHINE/SETTING/CONTENDER/PART.
results=$work/results
record() { mkdir -p "$(dirname "$1")"; echo "$2" >>"$1"; }
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -g "$1" | awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%.2f-%.2f", low, high }'; }

# fresh PRISTINE HOME: HOME becomes a new copy of PRISTINE, on disk and in the page cache, with
# PRISTINE itself and whatever the last run left gone from the cache. The last run's HOME is
# deleted while the copy is made (deleting is slow on a volume mounted with discard); both are
# over before this returns.
fresh() {
  if [[ -e $2 ]]; then
    mv "$2" "$2.last"
    rm -rf "$2.last" &
  fi
  cp -a "$1" "$2"
  wait
  sync
  uncache "$1" "$prototype"
}

# contender MACHINE SETTING HOME WHO PREFIX...: one timed run of WHO (repair, script or
# one-at-a-time) on HOME, started through PREFIX (nothing, or taskset); prints its total and
# records it with its parts.
contender() {
  local machine=$1 setting=$2 home=$3 who=$4 start total part value
  shift 4
  local data="$home/Library/Application Support/$corvane_id" out=$work/contender.out
  local at=$results/$machine/$setting/$who
  start=$(now)
  case $who in
    repair)
      "$@" "$driver" --application "$home/Applications/Corvane.app" --data "$data" \
        --backup-root "$home/Library/Application Support/CorvaneUpdateRecovery" --archive "$archive" \
        --package-name "$name" --package-sha "$sha" --package-bytes "$bytes" --timings >"$out" ||
        { cat "$out" >&2; exit 1; }
      ;;
    script) "$@" bash "$by_hand" "$home" "$data" "$archive" nproc >"$out" || exit 1 ;;
    one-at-a-time) "$@" bash "$by_hand" "$home" "$data" "$archive" 1 >"$out" || exit 1 ;;
  esac
  total=$(seconds $(($(now) - start)))
  if [[ $who == repair ]]; then
    grep -q '^ok: ' "$out" || { cat "$out" >&2; exit 1; }
    while read -r part value; do record "$at/phase-$part" "$value"; done < <(sed -n 's/^timing: //p' "$out")
    sed -n 's/^timing: \([^ ]*\) .*/\1/p' "$out" >"$work/phases"
  else
    while read -r part value; do record "$at/step-$part" "$value"; done < <(sed -n 's/^step //p' "$out")
  fi
  grep -q '>21\.8\.3<' "$home/Applications/Corvane.app/Contents/Info.plist" ||
    { echo "$who did not leave the new application in place" >&2; exit 1; }
  record "$at/total" "$total"
  printf ' %s %s s;' "$who" "$total"
}

# summary MACHINE SETTING JOBS: the medians of one setting and its ratios against the targets.
summary() {
  local at=$results/$1/$2 jobs=$3 part line
  local repair script sequential
  repair=$(median "$at/repair/total") script=$(median "$at/script/total") sequential=$(median "$at/one-at-a-time/total")
  line=""
  while read -r part; do line+=" $part $(median "$at/repair/phase-$part")"; done <"$work/phases"
  echo "  repair-driver $repair s (range $(spread "$at/repair/total")):$line"
  for who in script one-at-a-time; do
    line=""
    for part in copy hash extract move; do line+=" $part $(median "$at/$who/step-$part")"; done
    echo "  script, xargs -P $([[ $who == script ]] && echo "$jobs" || echo 1): $(median "$at/$who/total") s" \
      "(range $(spread "$at/$who/total")):$line"
  done
  report "  ratio repair / script -P $jobs = $(ratio "$repair" "$script")" "$(ratio "$repair" "$script")" 0.6
  if [[ $2 == all ]]; then
    report "  ratio repair / script -P 1 = $(ratio "$repair" "$sequential")" "$(ratio "$repair" "$sequential")" 0.2
  else
    echo "  ratio repair / script -P 1 = $(ratio "$repair" "$sequential")"
  fi
}

# machine NAME DESCRIPTION FILLER: a customer machine whose data directory FILLER makes, run
# through every contender in every round; removed afterwards.
machine() {
  local machine=$1 description=$2 filler=$3 round who
  local pristine=$work/$machine-pristine home=$work/$machine
  local data="$pristine/Library/Application Support/$corvane_id"
  mkdir -p "$pristine/Applications" "$(dirname "$data")"
  cp -a "$prototype" "$pristine/Applications/Corvane.app"
  "$filler" "$data"
  echo
  echo "-- $description: application $(du -sm "$pristine/Applications/Corvane.app" | cut -f1) MiB in" \
    "$(find "$pristine/Applications/Corvane.app" -type f | wc -l) files; data $(du -sm "$data" | cut -f1) MiB in" \
    "$(find "$data" -type f | wc -l) files; archive $((bytes / mib)) MiB; load $(cut -d' ' -f1-3 /proc/loadavg)"
  for ((round = 1; round <= rounds; round++)); do
    printf 'round %d, all %d processors:' "$round" "$processors"
    for who in repair script one-at-a-time; do
      fresh "$pristine" "$home"
      contender "$machine" all "$home" "$who"
    done
    printf '\nround %d, processors %s:' "$round" "$cores"
    for who in repair script one-at-a-time; do
      fresh "$pristine" "$home"
      contender "$machine" few "$home" "$who" taskset -c "$cores"
    done
    echo " load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  echo "all $processors processors, median of $rounds rounds (seconds):"
  summary "$machine" all "$processors"
  echo "processors $cores ($few), median of $rounds rounds (seconds):"
  summary "$machine" few "$few"
  rm -rf "$pristine" "$home"
}

small_data() { fill "$1" 20000 $gib; }
large_data() { fill_large "$1" 4; }

((large)) || machine reference "reference machine" small_data
((quick)) || machine large "machine with few large files" large_data
echo
echo "whole benchmark: $(awk -v us=$(($(now) - started)) 'BEGIN { printf "%.0f", us / 1e6 }') s"
exit $missed
