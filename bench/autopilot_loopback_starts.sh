#!/bin/bash
# The autopilot on a sound server's loopback at every start it can meet:
# one path for both loudspeakers, the loop 8000 frames less the devices'
# head start, which under Wine takes a new value at every start (7920 to
# 8045 frames seen). 32 head starts from 0 to 19.4 ms turn the loop's
# lateness through a whole 20 ms, all that matters at tones 50 Hz apart.
# For each: the tone it ended at and the station time at which 40 dB held
# for 2 s; then the median, the 90th percentile and the longest.
#   bench/autopilot_loopback_starts.sh [ANC_SIM]
sim=${1:-build/bin/anc-sim}
jobs=${ANC_JOBS:-$(nproc)}
one() {
  local line start t40 f
  line=$("$sim" --autopilot --primary 0:0.5 --secondary 0:0.5 --no-noise --head-start-ms "$1" --seconds 60 \
    2>&1 >/dev/null | grep "autopilot:")
  start=$(sed -n 's/.*tone.s start at \([0-9.]*\) s.*/\1/p' <<<"$line")
  t40=$(sed -n 's/.*and 40 dB after \([0-9.]*\) s.*/\1/p' <<<"$line")
  f=$(sed -n 's/.*; at \([0-9]*\) Hz.*/\1/p' <<<"$line")
  if [ -n "$t40" ]; then
    printf '%6.3f ms  loop %d frames  %4s Hz  40 dB at %5.1f s\n' "$1" $((8000 - $(printf '%.0f' "$(bc <<<"$1 * 8")"))) "$f" "$(bc <<<"$start + $t40")"
  else
    printf '%6.3f ms  %4s Hz  40 dB never\n' "$1" "$f"
  fi
}
export -f one
export sim
out=$(mktemp)
trap 'rm -f "$out"' EXIT
seq 0 0.625 19.375 | xargs -P "$jobs" -I{} bash -c 'one {}' | sort -n > "$out"
cat "$out"
awk '/40 dB at/ {print $(NF-1)} /never/ {print 999}' "$out" | sort -n |
  awk '{a[NR]=$1} END {printf "median %.1f s, 90th percentile %.1f s, longest %.1f s (999: never) of %d starts\n", a[int(NR/2)+1], a[int(NR*0.9)], a[NR], NR}'
