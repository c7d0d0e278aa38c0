#!/usr/bin/env bash
# The anc-sim lines anc-measure prints, pasted into bash as printed, from
# another folder than the one it ran in: from a source build (anc-sim not
# on the PATH, so named by its path) and with the build's folder on the
# PATH (named bare), its files in a folder whose name has a space and a quote.
#   pasted_lines_test.sh BIN_DIR
set -euo pipefail
bin=$(readlink -f "$1")
fail() { echo "FAILED: $*"; exit 1; }
work=$(mktemp -d /tmp/anc-pasted.XXXXXX)
trap 'rm -rf "$work"' EXIT
out="$work/my runs/it's here"
mkdir -p "$work/elsewhere"

# Every line anc-measure offers to paste, without its label.
lines() {
  sed -n -e '/^anc-sim reproduces this loop with$/{n;s/^  //p}' -e 's/^  to see it: //p' \
    -e 's/^ *[0-9]* Hz  see: //p' "$1"
}

for where in source-build on-path; do
  path=$PATH
  [ "$where" = on-path ] && path=$bin:$PATH
  (cd "$work" && PATH=$path "$bin/anc-measure" --preset desk --repeat 1 --sweep-seconds 10 --jobs 2 --out "$out" \
    >"$work/measure.txt" 2>/dev/null) || fail "$where: anc-measure --preset desk"
  lines "$work/measure.txt" >"$work/lines.txt"
  count=$(wc -l <"$work/lines.txt")
  [ "$count" -ge 3 ] || fail "$where: $count lines to paste in: $(cat "$work/measure.txt")"
  first=$(head -1 "$work/lines.txt")
  if [ "$where" = on-path ]; then
    [ "${first%% *}" = anc-sim ] || fail "on the PATH, anc-sim is not named bare: $first"
  else
    [ "${first%% *}" = "$bin/anc-sim" ] || fail "off the PATH, anc-sim is not named by its path: $first"
  fi
  ran=0
  while IFS= read -r line; do
    # After a cd, as a user pastes it into a new terminal.
    (cd "$work/elsewhere" && PATH=$path bash -c "$line" >/dev/null 2>"$work/err.txt") ||
      fail "$where: the line does not run as printed: $line: $(tail -3 "$work/err.txt")"
    grep -q " weight updates, " "$work/err.txt" || fail "$where: no run's summary from $line"
    ran=$((ran + 1))
  done <"$work/lines.txt"
  echo "$where: $ran lines ran as printed, e.g. $first"
done
echo "pasted lines test: all checks held"
