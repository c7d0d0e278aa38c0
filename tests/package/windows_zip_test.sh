#!/usr/bin/env bash
# The Windows zip as a user meets it: unpacked into a folder of its own and
# run in a new Wine prefix (nothing of the build tree in reach):
#   windows_zip_test.sh anc-station-VERSION-win64.zip
# anc-devices.exe --help, every program's --version, the demo, anc-measure.exe
# on the virtual room with its picture; the readme's first steps and the
# station's help on the volume; anc-measure.exe's files by default in a new
# folder in Documents, not the program folder; its lines to paste run through
# cmd as printed, with the programs off the PATH and on it. The folder the
# zip is unpacked into has a space, an & and a ' in its name.
set -euo pipefail
zip=$(readlink -f "$1")
fail() { echo "FAILED: $*"; exit 1; }
work=$(mktemp -d /tmp/anc-zip.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine links the user's Documents into HOME: a home of the test's own.
export HOME=$work/home
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
user="$work/my files & co's"
mkdir -p "$user" "$HOME"
(cd "$user" && unzip -q "$zip")
folder=$(find "$user" -mindepth 1 -maxdepth 1 -type d)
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

# The first steps a user who reads only the zip needs.
readme=$(tr -d '\r' <"$folder/README-windows.txt")
for said in "Volume first" "0.8 of full scale" "Where the files go" 'Documents\ANC station\measure-DATE-TIME' \
            "How to stop" "Enter stops it"; do
  grep -qF "$said" <<<"$readme" || fail "README-windows.txt does not say: $said"
done
run "$folder/anc-station.exe" --help | tr -d '\r' | grep -q "^Volume first: the tone plays at 0.8 of full scale" ||
  fail "anc-station.exe --help says nothing of the volume"

# A line to paste, run as cmd runs it from a new folder: status and the run's summary.
pasted() {
  mkdir -p "$work/pasted"
  printf '@echo off\r\n%s\r\nexit /b %%errorlevel%%\r\n' "$1" >"$work/pasted/line.cmd"
  # The same PATH as the program that printed it.
  (cd "$work/pasted" && WINEPATH=$path wine cmd /c line.cmd </dev/null >out.txt 2>&1) || fail "$2: the line does not run: $1: $(tail -3 "$work/pasted/out.txt")"
  tr -d '\r' <"$work/pasted/out.txt" | grep -q " weight updates, " || fail "$2: no run's summary from $1"
}
lines() { tr -d '\r' <"$1" | sed -n -e 's/^  to see it: //p' -e 's/^ *[0-9]* Hz  see: //p' | awk 'NR <= 3'; }
documents='^C:\\users\\[^\\]*\\Documents\\ANC station\\measure-[0-9-]*$'
before=$(cd "$folder" && ls -R)
for where in off-path on-path; do
  # Started from the program's folder, as from Explorer's address bar; no --out.
  path=
  [ "$where" = on-path ] && path=$(winepath -w "$folder")
  (cd "$folder" && WINEPATH=$path wine ./anc-measure.exe --preset desk --repeat 1 --sweep-seconds 10 --jobs 2 \
    </dev/null >"$work/default-$where.txt" 2>&1) || fail "$where: anc-measure.exe --preset desk: $(tail -3 "$work/default-$where.txt")"
  into=$(tr -d '\r' <"$work/default-$where.txt" | sed -n 's/^the files go into \(.*\) (a new folder for this run; --out names another)$/\1/p')
  grep -q "$documents" <<<"$into" || fail "$where: anc-measure.exe's files go into '$into', not a new folder in Documents"
  unix=$(winepath -u "$into")
  for f in primary.wav secondary.wav loop.txt paths.svg; do [ -s "$unix/$f" ] || fail "$where: no $f in $into"; done
  echo "$where: anc-measure.exe wrote into $into: $(ls "$unix" | tr '\n' ' ')"
  [ "$where" = off-path ] && first=$into
  [ "$where" = on-path ] && [ "$into" = "$first" ] && fail "a second run went into the first one's folder"
  lines "$work/default-$where.txt" >"$work/lines.txt"
  [ -s "$work/lines.txt" ] || fail "$where: no line to paste"
  while IFS= read -r line; do
    if [ "$where" = on-path ]; then
      [ "${line%% *}" = anc-sim.exe ] || fail "on the PATH, anc-sim.exe is not named bare: $line"
    else
      [ "${line:0:1}" = '"' ] && grep -qF "$(winepath -w "$folder")\anc-sim.exe\"" <<<"$line" ||
        fail "off the PATH, anc-sim.exe is not named by its quoted path: $line"
    fi
    pasted "$line" "$where"
  done <"$work/lines.txt"
  echo "$where: $(wc -l <"$work/lines.txt") lines ran through cmd as printed, e.g. $(head -1 "$work/lines.txt")"
done
# A run that fails leaves no empty folder behind it.
runs=$(dirname "$(winepath -u "$first")")
made=$(ls "$runs")
(cd "$folder" && wine ./anc-measure.exe --preset desk --no-sweep --fail-capture-open </dev/null >"$work/failed.txt" 2>&1) &&
  fail "anc-measure.exe succeeded without a capture device"
[ "$(ls "$runs")" = "$made" ] || fail "a failed anc-measure.exe left a folder: $(ls "$runs" | tr '\n' ' ')"
[ "$(cd "$folder" && ls -R)" = "$before" ] || fail "anc-measure.exe wrote into the program folder: $(cd "$folder" && ls)"
echo "windows zip test: all checks held"
