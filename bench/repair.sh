#!/usr/bin/env bash
# Whole repairs of two generated customer machines through repair-driver with a local archive,
# each against a coreutils pipeline doing the same kind of work on the same trees and against
# this build's own sequential mode (--sequential: every file hashed on the run's thread), all in
# this run. The application is 300 MiB in 3,000 files on both; the data directory is 1 GiB in
# 20,000 files on the reference machine and 4 files of 1 GiB on the second. Prints the time of
# each phase, of each pipeline step, and the ratios; exits non-zero when a target is missed.
# Usage: bench/repair.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "$1" && pwd)
cmake --build "$build" --target repair-driver codesign lipo ditto corvane_sample >/dev/null
driver=$build/bin/repair-driver
codesign=$build/libexec/corvane-update-recovery/codesign
corvane_id=$(sed -n 's/^CORVANE_ID:STRING=//p' "$build/CMakeCache.txt")

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

mib=1048576
gib=$((1024 * mib))
case "$(uname -m)" in
  aarch64 | arm64) arch=arm64 package=corvane-serato-21.8.3-apple-silicon.app.tar.gz ;;
  *) arch=x86_64 package=corvane-serato-21.8.3-intel.app.tar.gz ;;
esac

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
seconds() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
missed=0
report() {  # report TEXT VALUE TARGET: met when VALUE <= TARGET
  local v
  v=$(awk -v v="$2" -v t="$3" 'BEGIN { print v <= t ? "met" : "MISSED" }')
  [[ $v == met ]] || missed=1
  echo "$1 (target <= $3: $v)"
}

# fill DIRECTORY FILES BYTES: FILES files of random content, BYTES in all, 100 to a folder.
fill() {
  python3 - "$@" <<'PY'
import os, random, sys
root, files, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(21)
weights = [rng.uniform(0.2, 1.8) for _ in range(files)]
scale = total / sum(weights)
sizes = [int(w * scale) for w in weights]
sizes[-1] += total - sum(sizes)
for i, size in enumerate(sizes):
    folder = os.path.join(root, "f%03d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "item-%05d.bin" % i), "wb") as out:
        out.write(os.urandom(size))
PY
}

# fill_large DIRECTORY COUNT: COUNT files of exactly 1 GiB of random content.
fill_large() {
  mkdir -p "$1"
  for ((i = 0; i < $2; i++)); do head -c $gib /dev/urandom >"$1/take-$i.bin" & done
  wait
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
read -r name sha bytes < <("$source_dir/scripts/make-package" "$new_bundle" "$work/$package" --codesign "$codesign")
rm -rf "$work/publish"
cat "$work/$package" >/dev/null

# repair MACHINE LABEL [OPTION]: one repair-driver run on the machine; prints its phases and
# leaves its total in microseconds in $t_run. Afterwards the machine is as before the run: the
# old bundle back in place, the backups and the staging directory gone.
repair() {
  local home=$1 label=$2 start
  shift 2
  local application="$home/Applications/Corvane.app"
  local backup_root="$home/Library/Application Support/CorvaneUpdateRecovery"
  start=$(now)
  "$driver" --application "$application" --data "$home/Library/Application Support/$corvane_id" \
    --backup-root "$backup_root" --archive "$work/$package" --package-name "$name" --package-sha "$sha" \
    --package-bytes "$bytes" --timings "$@" >"$work/driver.out"
  t_run=$(($(now) - start))
  grep -q '^ok: ' "$work/driver.out" || { cat "$work/driver.out" >&2; exit 1; }
  echo "repair-driver${label:+ $label}: $(seconds "$t_run") s"
  sed -n 's/^timing: \(.*\) \(.*\)$/  \1 \2 s/p' "$work/driver.out"
  rm -rf "$application" "$backup_root"
  mv "$home/Applications"/.corvane-upgrade-*/Corvane.app "$application"
  rm -rf "$home/Applications"/.corvane-upgrade-*
}

# pipeline MACHINE: the same kind of work as a repair with coreutils: copy both trees, hash each
# tree and each copy twice, unpack the archive beside the application and move the new bundle
# into place. Leaves its total in microseconds in $t_pipeline.
pipeline() {
  local home=$1 start step t_copy t_hash t_extract t_move
  local application="$home/Applications/Corvane.app" data="$home/Library/Application Support/$corvane_id"
  local pipeline=$work/pipeline
  mkdir -p "$pipeline/copies" "$pipeline/stage"
  hash_tree() { find "$1" -type f -print0 | xargs -0 sha256sum >/dev/null; }

  start=$(now)
  step=$start
  cp -a "$data" "$pipeline/copies/data"
  cp -a "$application" "$pipeline/copies/application.app"
  t_copy=$(($(now) - step)); step=$(now)
  for tree in "$data" "$pipeline/copies/data" "$application" "$pipeline/copies/application.app"; do
    hash_tree "$tree"
    hash_tree "$tree"
  done
  t_hash=$(($(now) - step)); step=$(now)
  tar -xzf "$work/$package" -C "$pipeline/stage"
  t_extract=$(($(now) - step)); step=$(now)
  mv "$application" "$pipeline/old.app"
  mv "$pipeline/stage/Corvane.app" "$application"
  t_move=$(($(now) - step))
  t_pipeline=$(($(now) - start))

  echo "coreutils pipeline: $(seconds "$t_pipeline") s"
  echo "  cp -a of both trees $(seconds "$t_copy") s"
  echo "  find | xargs sha256sum of each tree and each copy twice $(seconds "$t_hash") s"
  echo "  tar -xzf $(seconds "$t_extract") s"
  echo "  mv $(seconds "$t_move") s"
  rm -rf "$pipeline"
}

# machine NAME DESCRIPTION FILLER...: a new customer machine whose data directory FILLER makes,
# repaired by this build, by its sequential mode and by the pipeline; removed afterwards.
machine() {
  local home=$work/$1 description=$2
  shift 2
  local data="$home/Library/Application Support/$corvane_id"
  mkdir -p "$home/Applications" "$(dirname "$data")"
  cp -a "$prototype" "$home/Applications/Corvane.app"
  "$@" "$data"
  echo
  echo "-- $description: application $(du -sm "$home/Applications/Corvane.app" | cut -f1) MiB in" \
    "$(find "$home/Applications/Corvane.app" -type f | wc -l) files; data $(du -sm "$data" | cut -f1) MiB in" \
    "$(find "$data" -type f | wc -l) files; archive $((bytes / mib)) MiB"
  # Every contender starts with every byte in the page cache, so the times compare the work done.
  find "$home" -type f -print0 | xargs -0 cat >/dev/null

  repair "$home" ""
  local t_parallel=$t_run
  repair "$home" --sequential --sequential
  local t_sequential=$t_run
  pipeline "$home"
  report "ratio repair-driver / pipeline = $(ratio "$t_parallel" "$t_pipeline")" "$(ratio "$t_parallel" "$t_pipeline")" 0.35
  echo "ratio repair-driver / repair-driver --sequential = $(ratio "$t_parallel" "$t_sequential")"
  echo "ratio repair-driver --sequential / pipeline = $(ratio "$t_sequential" "$t_pipeline")"
  rm -rf "$home"
}

small_data() { fill "$1" 20000 $gib; }
large_data() { fill_large "$1" 4; }

machine reference "reference machine" small_data
machine large "machine with few large files" large_data
exit $missed
