#!/usr/bin/env bash
# Makes the sample data directory: what the Corvane application keeps on a customer machine in
# ~/Library/Application Support/<bundle identifier>, and what a repair must carry over untouched.
#
#   make-data.sh DIRECTORY
#
# DIRECTORY must not exist yet. The tree holds lyrics (nested folders, Chinese names, an empty
# file), account settings (hidden files among them), recognition-task records, a relative
# symlink (lyrics/当前歌单 -> 歌单/周末现场) and an empty folder. Modes are set explicitly and
# contents depend on nothing but this script, so every run gives the same tree.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: make-data.sh DIRECTORY" >&2; exit 2; }
root="$1"
if [ -e "$root" ] || [ -L "$root" ]; then
  echo "make-data.sh: $root already exists" >&2
  exit 1
fi

# put PATH: writes standard input to PATH (relative to the root), mode 0644.
put() {
  mkdir -p "$root/$(dirname "$1")"
  cat >"$root/$1"
  chmod 0644 "$root/$1"
}

# lyric FILE TITLE LINES...: one timed lyric file, a line every four seconds.
lyric() {
  local file="$1" title="$2" n=0
  shift 2
  {
    printf '[ti:%s]\n[by:Corvane]\n' "$title"
    for line in "$@"; do
      printf '[%02d:%02d.00]%s\n' $((n * 4 / 60)) $((n * 4 % 60)) "$line"
      n=$((n + 1))
    done
  } | put "$file"
}

mkdir -p "$root"

lyric "lyrics/歌单/周末现场/01 夜空中最亮的星.lrc" "夜空中最亮的星" "夜空中最亮的星" "能否听清" "那仰望的人" "心底的孤独和叹息"
lyric "lyrics/歌单/周末现场/02 平凡之路.lrc" "平凡之路" "徘徊着的" "在路上的" "你要走吗"
lyric "lyrics/歌单/周末现场/03 Midnight Drive.lrc" "Midnight Drive" "city lights" "fading slow" "one more song"
lyric "lyrics/歌单/周末现场/04 海阔天空.lrc" "海阔天空" "今天我" "寒夜里看雪飘过"
lyric "lyrics/歌单/婚礼/01 今天你要嫁给我.lrc" "今天你要嫁给我" "春暖的花开" "带走冬天的感伤"
lyric "lyrics/歌单/婚礼/02 Perfect.lrc" "Perfect" "I found a love" "for me"
lyric "lyrics/歌单/婚礼/03 小幸运.lrc" "小幸运" "我听见雨滴" "落在青青草地"
lyric "lyrics/歌单/练习/scales.lrc" "scales" "do" "re" "mi" "fa" "sol"
lyric "lyrics/导入/2024-05/late night (remix).lrc" "late night (remix)" "la la la"
lyric "lyrics/导入/2024-05/café olé.lrc" "café olé" "olé"
lyric "lyrics/导入/2024-06/晴天.lrc" "晴天" "故事的小黄花" "从出生那年就飘着"
: | put "lyrics/导入/2024-06/空白.lrc"
printf 'version=3\ncount=11\n' | put "lyrics/.index"
printf '周末现场\n婚礼\n练习\n' | put "lyrics/歌单/.order"
ln -s 歌单/周末现场 "$root/lyrics/当前歌单"

put "settings/account.json" <<'JSON'
{
  "account": "dj.lin@example.com",
  "displayName": "林 DJ",
  "plan": "portable",
  "region": "cn",
  "devices": ["studio-mac", "club-laptop"]
}
JSON
put "settings/preferences.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>fontSize</key>
	<integer>48</integer>
	<key>outputScreen</key>
	<string>HDMI-2</string>
	<key>showNextLine</key>
	<true/>
	<key>latencyMilliseconds</key>
	<integer>120</integer>
</dict>
</plist>
PLIST
printf 'token=sample-session-token-not-a-secret\nexpires=2030-01-01T00:00:00Z\n' | put "settings/.session"
printf 'last-window=1280x720+40+40\n' | put "settings/.window-state"
printf '{"主题": "夜间", "语言": "zh-Hans"}\n' | put "settings/界面.json"

for i in 1 2 3 4 5 6; do
  state=finished
  [ "$i" -eq 6 ] && state=running
  printf '{"id": "task-%04d", "track": "track-%02d.mp3", "state": "%s", "matchedLines": %d}\n' \
    "$i" "$i" "$state" $((i * 7)) | put "tasks/recognition/task-000$i.json"
done
printf 'task-0006\n' | put "tasks/recognition/.pending"
printf '{"tasks": 6, "finished": 5}\n' | put "tasks/summary.json"
printf '识别失败：音频太短\n' | put "tasks/errors/2024-06-02 识别失败.txt"

put "cache/waveforms/track-01.wave" < <(printf '\x00\x01\x02\x03\xfe\xff')
put "cache/waveforms/track-02.wave" < <(printf '\x10\x20\x30\x40')
printf '' | put "cache/.nomedia"
mkdir -p "$root/cache/empty"

find "$root" -type d -exec chmod 0755 {} +
