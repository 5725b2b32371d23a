#!/usr/bin/env bash
# digest and inventory against openssl and sha256sum on the same bytes, measured in this run;
# inventory also on 1, 2 and all cores' hashing threads.
# Usage: bench/primitives.sh BUILD_DIR
set -euo pipefail
build=$1
cmake --build "$build" --target digest_bench inventory_bench >/dev/null
digest_bench=$build/bench/digest_bench
inventory_bench=$build/bench/inventory_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

gib=1073741824
files=20000
repeats=3

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
# best_of CMD...: the shortest wall time of $repeats runs, in seconds, output discarded.
best_of() {
  local best="" start elapsed
  for ((i = 0; i < repeats; i++)); do
    start=$(now)
    "$@" >/dev/null
    elapsed=$(($(now) - start))
    if [[ -z $best || $elapsed -lt $best ]]; then best=$elapsed; fi
  done
  awk -v us="$best" 'BEGIN { printf "%.3f", us / 1e6 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = (op == ">=") ? v >= t : v <= t; print ok ? "met" : "MISSED" }'; }
missed=0
report() {  # report TEXT VALUE OP TARGET [TARGET AS SHOWN]
  local v
  v=$(verdict "$2" "$3" "$4")
  [[ $v == met ]] || missed=1
  echo "$1 (target $3 ${5:-$4}: $v)"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "Data in $work (deleted afterwards). Every file is read once before timing, so the page"
echo "cache holds it and the times compare CPU work; each time is the best of $repeats runs."

# ---- digest of one 1 GiB file ---------------------------------------------------------------
head -c $gib /dev/urandom >"$work/one.bin"
printf 'x' >"$work/byte.bin"
cat "$work/one.bin" >/dev/null

ours=$("$digest_bench" "$work/one.bin" | cut -d' ' -f1)
theirs=$(openssl dgst -sha256 -r "$work/one.bin" | cut -d' ' -f1)
[[ $ours == "$theirs" ]] || { echo "digest differs from openssl: $ours vs $theirs" >&2; exit 1; }

t_digest=$(best_of "$digest_bench" "$work/one.bin")
t_openssl=$(best_of openssl dgst -sha256 "$work/one.bin")
echo "digest of 1 GiB: ${t_digest} s; openssl dgst -sha256: ${t_openssl} s"
report "  throughput ratio digest/openssl = $(ratio "$t_openssl" "$t_digest")" "$(ratio "$t_openssl" "$t_digest")" ">=" 0.95

rss_big=$("$digest_bench" "$work/one.bin" | cut -d' ' -f3)
rss_small=$("$digest_bench" "$work/byte.bin" | cut -d' ' -f3)
rss_diff=$((rss_big - rss_small))
report "  peak RSS hashing 1 GiB $(mib "$rss_big") MiB vs 1 byte $(mib "$rss_small") MiB: +$(mib "$rss_diff") MiB" \
  "$rss_diff" "<=" 16384 "+16 MiB"

# ---- inventory of 20,000 files holding the same 1 GiB ---------------------------------------
# The tree is the big file cut into pieces of random sizes, 100 files to a directory, so the
# single file and the tree hold exactly the same bytes.
python3 - "$work/one.bin" "$work/tree" $files <<'PY'
import os, random, sys
source, root, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
total = os.path.getsize(source)
rng = random.Random(20260101)
cuts = sorted(rng.sample(range(1, total), count - 1))
sizes = [b - a for a, b in zip([0] + cuts, cuts + [total])]
with open(source, "rb") as src:
    for i, size in enumerate(sizes):
        directory = os.path.join(root, "d%03d" % (i // 100))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "f%05d.bin" % i), "wb") as out:
            out.write(src.read(size))
PY
find "$work/tree" -type f -print0 | xargs -0 cat >/dev/null

read -r entries bytes _ _ < <("$inventory_bench" "$work/tree")
[[ $bytes == "$gib" ]] || { echo "inventory hashed $bytes bytes, expected $gib" >&2; exit 1; }
# Hashing on the walk's own thread: what one thread makes of a tree against one file.
t_inventory=$(best_of "$inventory_bench" "$work/tree" 1)
t_sha256sum=$(best_of sh -c 'find "$1" -type f -print0 | xargs -0 sha256sum' sh "$work/tree")
echo "inventory of $files files in $((entries - files)) directories, 1 GiB, hashing as it walks: ${t_inventory} s"
report "  vs openssl dgst -sha256 of the same bytes as one file (${t_openssl} s): $(ratio "$t_inventory" "$t_openssl")x" \
  "$(ratio "$t_inventory" "$t_openssl")" "<=" 1.15
echo "  vs find -print0 | xargs -0 sha256sum (${t_sha256sum} s): $(ratio "$t_inventory" "$t_sha256sum")x"

# ---- the same inventory on hashing threads ----------------------------------------------------
# Throughput against what openssl would reach on as many cores (its time for the 1 GiB file
# divided by the threads), and against hashing as the walk goes. This machine's speed drifts
# from one second to the next, so the thread counts take turns, round after round, and each
# keeps its best time (as inventory_bench measures it, without the program's start).
cores=$(nproc)
rounds=7
echo "inventory of the same tree on hashing threads ($cores cores; best of $rounds rounds, taken in turn):"
declare -A t_threads
counts=(1 2)
[[ $cores -gt 2 ]] && counts+=("$cores")
for ((round = 0; round < rounds; round++)); do
  for threads in "${counts[@]}"; do
    t=$("$inventory_bench" "$work/tree" "$threads" | cut -d' ' -f3)
    best=${t_threads[$threads]:-}
    if [[ -z $best ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then t_threads[$threads]=$t; fi
  done
done
for threads in "${counts[@]}"; do
  t=$(awk -v t="${t_threads[$threads]}" 'BEGIN { printf "%.3f", t }')
  t_threads[$threads]=$t
  echo "  $threads thread(s): $t s, $(awk -v t="$t" -v b=$gib 'BEGIN { printf "%.0f", b / t / 1e6 }') MB/s," \
    "$(awk -v o="$t_openssl" -v n="$threads" -v t="$t" 'BEGIN { printf "%.2f", o / (n * t) }') of openssl dgst -sha256 x $threads"
done
report "  2 threads against 1: $(ratio "${t_threads[1]}" "${t_threads[2]}")x" "$(ratio "${t_threads[1]}" "${t_threads[2]}")" ">=" 1.8
report "  $cores threads against 1: $(ratio "${t_threads[1]}" "${t_threads[$cores]}")x" \
  "$(ratio "${t_threads[1]}" "${t_threads[$cores]}")" ">=" 8

# Each thread holds its chunk of 128 KiB, and 512 KiB more where it hashes files side by side;
# its stack and allocator arena come on top.
rss_one=$("$inventory_bench" "$work/tree" 1 | cut -d' ' -f4)
rss_all=$("$inventory_bench" "$work/tree" "$cores" | cut -d' ' -f4)
rss_diff=$((rss_all - rss_one))
report "  peak RSS with $cores threads $(mib "$rss_all") MiB vs 1 thread $(mib "$rss_one") MiB: +$(mib "$rss_diff") MiB" \
  "$rss_diff" "<=" $((cores * 2048)) "+$((cores * 2)) MiB (2 MiB a thread)"

exit $missed
