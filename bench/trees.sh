# Trees of random content for the benchmarks, sourced by bench/repair.sh and bench/ditto.sh.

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
  for ((i = 0; i < $2; i++)); do head -c 1073741824 /dev/urandom >"$1/take-$i.bin" & done
  wait
}
