#!/usr/bin/env bash
# One whole repair of a generated customer machine (an application of 300 MiB in 3,000 files, a
# data directory of 1 GiB in 20,000 files) through repair-driver with a local archive, against a
# coreutils pipeline doing the same kind of work on the same trees, both in this run: prints
# the time of each phase, of each pipeline step, and the ratio.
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
case "$(uname -m)" in
  aarch64 | arm64) arch=arm64 package=corvane-serato-21.8.3-apple-silicon.app.tar.gz ;;
  *) arch=x86_64 package=corvane-serato-21.8.3-intel.app.tar.gz ;;
esac

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
seconds() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1e6 }'; }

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

echo "Generating the customer machine in $work (deleted afterwards)..."
home=$work/home
application="$home/Applications/Corvane.app"
data="$home/Library/Application Support/$corvane_id"
backup_root="$home/Library/Application Support/CorvaneUpdateRecovery"
mkdir -p "$home/Applications" "$(dirname "$data")"

fill "$work/payload" 3000 $((300 * mib))
fill "$data" 20000 $((1024 * mib))

"$source_dir/sample/make-bundle.sh" "$application" 21.6 "$corvane_id" "$build/sample/work/x86_64-21.6/Corvane"
cp -a "$work/payload" "$application/Contents/Resources/payload"
"$codesign" --sign - --force --deep "$application"

new_bundle=$work/publish/Corvane.app
"$source_dir/sample/make-bundle.sh" "$new_bundle" 21.8.3 "$corvane_id" "$build/sample/work/$arch-21.8.3/Corvane"
cp -a "$work/payload" "$new_bundle/Contents/Resources/payload"
rm -rf "$work/payload"
read -r name sha bytes < <("$source_dir/scripts/make-package" "$new_bundle" "$work/$package" --codesign "$codesign")
rm -rf "$work/publish"

app_files=$(find "$application" -type f | wc -l)
data_files=$(find "$data" -type f | wc -l)
echo "application: $(du -sm "$application" | cut -f1) MiB in $app_files files;" \
  "data: $(du -sm "$data" | cut -f1) MiB in $data_files files; archive: $((bytes / mib)) MiB"
# Both contenders start with every byte in the page cache, so the times compare the work done.
cat "$work/$package" >/dev/null
find "$application" "$data" -type f -print0 | xargs -0 cat >/dev/null

# ---- repair-driver ----------------------------------------------------------------------------
start=$(now)
"$driver" --application "$application" --data "$data" --backup-root "$backup_root" \
  --archive "$work/$package" --package-name "$name" --package-sha "$sha" --package-bytes "$bytes" \
  --timings >"$work/driver.out"
t_driver=$(($(now) - start))
grep -q '^ok: ' "$work/driver.out" || { cat "$work/driver.out" >&2; exit 1; }
echo "repair-driver: $(seconds "$t_driver") s"
sed -n 's/^timing: \(.*\) \(.*\)$/  \1 \2 s/p' "$work/driver.out"

# ---- coreutils pipeline -----------------------------------------------------------------------
# The same kind of work: copy both trees, hash each tree and each copy twice, unpack the archive
# beside the application and move the new bundle into place.
pipeline=$work/pipeline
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
echo "ratio repair-driver / pipeline = $(awk -v a="$t_driver" -v b="$t_pipeline" 'BEGIN { printf "%.2f", a / b }')"
