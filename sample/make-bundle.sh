#!/usr/bin/env bash
# Makes one sample Corvane application bundle, the shape the repair installs and replaces:
#
#   make-bundle.sh [--codesign PATH] [--no-executable-key] BUNDLE VERSION IDENTIFIER EXECUTABLE
#
#   BUNDLE       the bundle directory to create (for example /tmp/x/Corvane.app); it must not
#                exist yet, missing parent directories are created
#   VERSION      CFBundleShortVersionString and CFBundleVersion (for example 21.6 or 21.8.3)
#   IDENTIFIER   CFBundleIdentifier (for example com.corvane.subtitles.portable)
#   EXECUTABLE   file copied to Contents/MacOS/Corvane: any file, so a test can put in an
#                executable of another architecture, a universal one, or none that runs at all
#   --codesign PATH       seal the finished bundle with `PATH --sign - --deep BUNDLE`; without
#                         it the bundle is left unsealed
#   --no-executable-key   leave CFBundleExecutable out of Info.plist (the executable is still
#                         copied)
#
# The bundle holds Info.plist, PkgInfo, the executable, resources (localisations, a nested
# folder, a Chinese-named file, a binary file, a relative symlink current -> lyrics-v2) and a
# nested framework, Contents/Frameworks/CorvaneKit.framework, with its own Info.plist. Every
# mode is set explicitly (directories and the executable 0755, other files 0644) and every
# content is a function of the arguments alone, so two runs with the same arguments give the
# same tree whatever the umask.
set -euo pipefail

usage() {
  echo "usage: make-bundle.sh [--codesign PATH] [--no-executable-key] BUNDLE VERSION IDENTIFIER EXECUTABLE" >&2
  exit 2
}

codesign=""
executable_key=1
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    --codesign) [ $# -ge 2 ] || usage; codesign="$2"; shift 2 ;;
    --no-executable-key) executable_key=0; shift ;;
    --) shift; positional+=("$@"); break ;;
    -*) usage ;;
    *) positional+=("$1"); shift ;;
  esac
done
[ ${#positional[@]} -eq 4 ] || usage
bundle="${positional[0]}"
version="${positional[1]}"
identifier="${positional[2]}"
executable="${positional[3]}"

if [ -e "$bundle" ] || [ -L "$bundle" ]; then
  echo "make-bundle.sh: $bundle already exists" >&2
  exit 1
fi
if [ ! -f "$executable" ]; then
  echo "make-bundle.sh: $executable is not a file" >&2
  exit 1
fi

xml_escape() {
  local s="$1"
  s="${s//&/&amp;}"
  s="${s//</&lt;}"
  s="${s//>/&gt;}"
  printf '%s' "$s"
}

# plist_begin / plist_end: the frame of an XML property list around a dictionary.
plist_begin() {
  cat <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
PLIST
}
plist_end() {
  printf '</dict>\n</plist>\n'
}

# put MODE PATH: writes standard input to PATH with exactly MODE.
put() {
  mkdir -p "$(dirname "$2")"
  cat >"$2"
  chmod "$1" "$2"
}

contents="$bundle/Contents"
mkdir -p "$contents"

{
  plist_begin
  cat <<PLIST
	<key>CFBundleDevelopmentRegion</key>
	<string>zh_CN</string>
	<key>CFBundleDisplayName</key>
	<string>Corvane字幕便携版</string>
PLIST
  if [ "$executable_key" -eq 1 ]; then
    printf '\t<key>CFBundleExecutable</key>\n\t<string>Corvane</string>\n'
  fi
  cat <<PLIST
	<key>CFBundleIdentifier</key>
	<string>$(xml_escape "$identifier")</string>
	<key>CFBundleInfoDictionaryVersion</key>
	<string>6.0</string>
	<key>CFBundleName</key>
	<string>Corvane</string>
	<key>CFBundlePackageType</key>
	<string>APPL</string>
	<key>CFBundleShortVersionString</key>
	<string>$(xml_escape "$version")</string>
	<key>CFBundleVersion</key>
	<string>$(xml_escape "$version")</string>
	<key>LSMinimumSystemVersion</key>
	<string>10.13</string>
	<key>NSHighResolutionCapable</key>
	<true/>
	<key>NSHumanReadableCopyright</key>
	<string>© Corvane</string>
PLIST
  plist_end
} | put 0644 "$contents/Info.plist"

printf 'APPL????' | put 0644 "$contents/PkgInfo"

mkdir -p "$contents/MacOS"
cp "$executable" "$contents/MacOS/Corvane"
chmod 0755 "$contents/MacOS/Corvane"

resources="$contents/Resources"
printf '"CFBundleDisplayName" = "Corvane字幕便携版";\n' | put 0644 "$resources/zh-Hans.lproj/InfoPlist.strings"
printf '"CFBundleDisplayName" = "Corvane Subtitles Portable";\n' | put 0644 "$resources/en.lproj/InfoPlist.strings"
printf 'Corvane字幕便携版 %s\n\n本版本用于 Serato DJ 现场字幕显示。\n' "$version" | put 0644 "$resources/版本说明.txt"
put 0644 "$resources/lyrics-v2/默认样式.css" <<'CSS'
.line { font-size: 48px; color: #ffffff; text-shadow: 0 0 4px #000000; }
.line.next { font-size: 32px; opacity: 0.6; }
CSS
put 0644 "$resources/lyrics-v2/layout.json" <<'JSON'
{"rows": 2, "align": "center", "margin": 24}
JSON
printf 'Fonts are taken from the system; this folder holds overrides only.\n' \
  | put 0644 "$resources/lyrics-v2/fonts/README"
# A binary resource, so that the seal covers bytes that are not text (NUL included).
printf '\x89CVN\r\n\x1a\n\x00\x00\x00\x0d\xff\xfe' | put 0644 "$resources/overlay.bin"
ln -s lyrics-v2 "$resources/current"

framework="$contents/Frameworks/CorvaneKit.framework"
{
  plist_begin
  cat <<PLIST
	<key>CFBundleExecutable</key>
	<string>CorvaneKit</string>
	<key>CFBundleIdentifier</key>
	<string>com.corvane.CorvaneKit</string>
	<key>CFBundlePackageType</key>
	<string>FMWK</string>
	<key>CFBundleShortVersionString</key>
	<string>$(xml_escape "$version")</string>
PLIST
  plist_end
} | put 0644 "$framework/Resources/Info.plist"
printf 'CorvaneKit %s: subtitle layout library placeholder\n' "$version" | put 0644 "$framework/CorvaneKit"

find "$bundle" -type d -exec chmod 0755 {} +

if [ -n "$codesign" ]; then
  "$codesign" --sign - --deep "$bundle"
fi
