#!/usr/bin/env bash
# install_test.sh BUILD_DIR: what a release ships. `cmake --install` into a new prefix must give
# exactly the program in bin/ and its four tools in libexec/corvane-update-recovery/, and the
# tools must run from there; the .deb that CPack makes must hold the same files under /usr and
# depend on the libraries the program links and on the system tools it calls.
set -euo pipefail
build_dir="$1"
work="$(mktemp -d /tmp/corvane-install-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failed=""
complain() { echo "install_test: $*" >&2; failed=1; }

expected="bin/corvane-update-recovery
libexec/corvane-update-recovery/codesign
libexec/corvane-update-recovery/ditto
libexec/corvane-update-recovery/gunzip
libexec/corvane-update-recovery/lipo"

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
installed="$(cd "$work/prefix" && find . ! -type d | sed 's|^\./||' | sort)"
[ "$installed" = "$expected" ] || complain "cmake --install gave:"$'\n'"$installed"
archs="$("$work/prefix/libexec/corvane-update-recovery/lipo" -archs "$work/prefix/bin/corvane-update-recovery")"
[ "$archs" = "$(uname -m | sed 's/aarch64/arm64/')" ] || complain "installed lipo answered: $archs"
unpacked="$(printf 'installed' | gzip | "$work/prefix/libexec/corvane-update-recovery/gunzip" -d)"
[ "$unpacked" = "installed" ] || complain "installed gunzip answered: $unpacked"

(cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/package" >/dev/null)
deb=("$work"/package/*.deb)
[ -f "${deb[0]}" ] || { complain "cpack made no .deb"; exit 1; }
packaged="$(dpkg-deb -c "${deb[0]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort)"
[ "$packaged" = "$expected" ] || complain "the .deb holds:"$'\n'"$packaged"
depends="$(dpkg-deb -f "${deb[0]}" Depends)"
for needed in coreutils tar libisal2 libqt6widgets6 libcurl4 libplist3; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || complain "the .deb does not depend on $needed: $depends"
done

[ -z "$failed" ]
