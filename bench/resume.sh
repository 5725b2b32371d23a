#!/usr/bin/env bash
# A package that a slow line cannot bring within one run's deadline, fetched in two runs: the
# first ends at its deadline and keeps what it received, the second asks for the rest with a
# Range request and proves the whole. Both runs go through repair-driver against the test
# package server over HTTPS, paced to a fixed rate. The package is random bytes of the given
# size under the intel package's name with its own catalogue line (size and SHA-256), so the
# second run proves the download and then stops at the listing, which this benchmark does not
# measure. Prints, for each run: the Range it asked for, what the server sent, what the run
# kept and the run's time; then whether the two runs' bytes add up to the package exactly.
#
# Usage: bench/resume.sh BUILD_DIR [--mib N] [--rate MIB_PER_SECOND] [--deadline SECONDS]
#   defaults: 300 MiB at 40 MiB/s with a 4 s deadline (the first run gets about half)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "$1" && pwd)
shift
mib=300 rate=40 deadline=4
while (($#)); do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --deadline) deadline=$2; shift 2 ;;
    *) echo "usage: bench/resume.sh BUILD_DIR [--mib N] [--rate MIB_PER_SECOND] [--deadline SECONDS]" >&2; exit 2 ;;
  esac
done

cmake --build "$build" --target repair-driver codesign lipo ditto gunzip corvane_sample >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-resume-XXXXXX")
server_pid=
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

name=corvane-serato-21.8.3-intel.app.tar.gz
mkdir -p "$work/packages" "$work/home/Applications" "$work/home/Library/Application Support"
head -c $((mib * 1048576)) /dev/urandom > "$work/packages/$name"
bytes=$(stat -c %s "$work/packages/$name")
sha=$(sha256sum "$work/packages/$name" | cut -d' ' -f1)
corvane_id=$(sed -n 's/^CORVANE_ID:STRING=//p' "$build/CMakeCache.txt")
base_path=$(sed -n 's/^CORVANE_BASE_PATH:[A-Z]*=//p' "$build/CMakeCache.txt")
support="$work/home/Library/Application Support"
cp -a "$build/sample/Corvane.app" "$work/home/Applications/Corvane.app"
cp -a "$build/sample/data" "$support/$corvane_id"

python3 "$source_dir/tests/server/package_server.py" --root "$work/packages" \
  --cert "$build/pki/server.pem" --key "$build/pki/server.key" --port 0 --port-file "$work/port" \
  ${base_path:+--base-path "$base_path"} --mode range --bytes-per-second $((rate * 1048576)) \
  --request-log "$work/requests.jsonl" --sent-log "$work/sent.jsonl" --lifetime 600 >/dev/null &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
public_base="https://127.0.0.1:$port${base_path:-/remote-support/Corvane%E4%BE%BF%E6%90%BA%E6%9B%B4%E6%96%B0%E5%8C%85/21.8.3-serato/}"

echo "package: $bytes bytes; server paced to $rate MiB/s; deadline $deadline s"
kept_total=0
for run in 1 2; do
  started=${EPOCHREALTIME/./}
  set +e
  outcome=$("$build/bin/repair-driver" --application "$work/home/Applications/Corvane.app" \
    --data "$support/$corvane_id" --backup-root "$support/CorvaneUpdateRecovery" \
    --package-name "$name" --package-sha "$sha" --package-bytes "$bytes" \
    --public-base "$public_base" --ca-file "$build/pki/ca.pem" --deadline "$deadline" 2>&1 | tail -1)
  set -e
  seconds=$(( (${EPOCHREALTIME/./} - started) / 1000 ))
  sleep 0.5  # the server logs a body once its last write has returned
  log=$(ls -t "$support"/CorvaneUpdateRecovery/backup-*/repair.log | head -1)
  range=$(sed -n "${run}p" "$work/requests.jsonl" | python3 -c 'import json,sys; h=dict(json.load(sys.stdin)["headers"]); print(h.get("Range","(none)"))')
  sent=$(sed -n "${run}p" "$work/sent.jsonl" | python3 -c 'import json,sys; e=json.load(sys.stdin); print(e["first"], e["sent"])')
  from=$(grep -o '续传：从第 [0-9]* 字节起' "$log" | grep -o '[0-9]*' || echo 0)
  # What the run's body file holds at its end: the kept partial after a failure, else the whole.
  if held=$(grep -o '已收到的 [0-9]* 字节保留为' "$log" | grep -o '[0-9]*'); then
    received=$held
  else
    received=$(stat -c %s "$(dirname "$log")/$name")
  fi
  kept=$((received - from))
  kept_total=$((kept_total + kept))
  echo "run $run: Range $range; server sent ${sent#* } bytes from byte ${sent% *}; run continued from $from and" \
       "kept $kept bytes new ($received in all); ${seconds} ms; $outcome"
done
if ((kept_total == bytes)); then
  echo "the two runs' new bytes add up to the package: $kept_total = $bytes"
else
  echo "the two runs' new bytes do not add up: $kept_total != $bytes"
  exit 1
fi
grep -q '下载结束：状态 206.*已接受' "$log" && echo "the second run's body was accepted and proved"
