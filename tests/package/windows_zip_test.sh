#!/usr/bin/env bash
# The Windows zip as a user meets it: unpacked into a folder of its own and
# run in a new Wine prefix (nothing of the build tree in reach):
#   windows_zip_test.sh anc-station-VERSION-win64.zip
# anc-devices.exe --help, every program's --version, the demo, anc-measure.exe
# on the virtual room with its picture.
set -euo pipefail
zip=$(readlink -f "$1")
fail() { echo "FAILED: $*"; exit 1; }
work=$(mktemp -d /tmp/anc-zip.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/user"
(cd "$work/user" && unzip -q "$zip")
folder=$(find "$work/user" -mindepth 1 -maxdepth 1 -type d)
echo "unpacked: $(basename "$folder"): $(cd "$folder" && ls | tr '\n' ' ')"
for f in anc-station.exe anc-devices.exe anc-sim.exe anc-measure.exe README-windows.txt LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  [ -f "$folder/$f" ] || fail "$f is not in the zip"
done
wineboot -i >/dev/null 2>&1
cd "$folder"
run() { wine "$@" </dev/null; }
run ./anc-devices.exe --help >"$work/help.txt" || fail "anc-devices.exe --help"
grep -q "anc-devices" "$work/help.txt" || fail "anc-devices.exe --help says nothing"
for program in anc-station anc-devices anc-sim anc-measure; do
  run "./$program.exe" --version | tr -d '\r' || fail "$program.exe --version"
done
mkdir -p "$work/runs"
cd "$work/runs"
run "$folder/anc-sim.exe" >demo.txt 2>summary.txt || fail "the demo: $(cat summary.txt)"
grep -q "Ferquency =   200\[Hz\]" demo.txt || fail "the demo's console is not the station's"
tr -d '\r' <summary.txt | grep "  10.00   30.00" || fail "no summary from the demo"
run "$folder/anc-measure.exe" --room desk --out measured >measured.txt 2>&1 || fail "anc-measure.exe --room desk: $(tail -3 measured.txt)"
[ -s measured/paths.svg ] || fail "anc-measure.exe drew no picture"
grep -q "</svg>" measured/paths.svg || fail "the picture is not a whole SVG"
echo "anc-measure.exe --room desk: $(tr -d '\r' <measured.txt | grep -c '^ *[0-9]* *-\?[0-9.]* ') rows, paths.svg $(stat -c %s measured/paths.svg) bytes"
echo "windows zip test: all checks held"
