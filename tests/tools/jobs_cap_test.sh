#!/usr/bin/env bash
# ANC_JOBS, the one cap on parallel work, as a user meets it:
#   jobs_cap_test.sh ANC-SIM ANC-MEASURE SOURCE-DIR
# A value that is not a count is refused by the programs and by the set-up
# scripts, before the scripts ask for root or install anything; a good one
# reaches the cross-build through sudo; the programs' parallel runs take that
# many threads when --jobs is not given, and --jobs still wins; the scripts
# keep apt's and the builds' output in a log, and show its end when a step
# fails.
set -euo pipefail
sim=$1 measure=$2 source=$3
work=$(mktemp -d /tmp/anc-jobs-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Stand-ins for what the scripts would run as root: sudo and apt-get say
# they were called and fail, so that a script that went on could not
# install anything; id says whatever uid the case asks for.
fakes=$work/bin
mkdir -p "$fakes"
cat >"$fakes/sudo" <<'SH'
#!/bin/sh
echo "sudo $*" >>"$CALLS"
exit 97
SH
cat >"$fakes/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $*" >>"$CALLS"
echo "W: a warning apt gives on every run"
if [ "$1" = install ]; then echo "E: Unable to locate package something-new" >&2; exit 100; fi
SH
cat >"$fakes/id" <<'SH'
#!/bin/sh
echo "$FAKE_UID"
SH
chmod +x "$fakes"/*
export CALLS=$work/calls PATH="$fakes:$PATH"
# script ANC_JOBS UID ARGS...: runs it with the stand-ins; its status, and
# what it said in $work/out and $work/err.
script() {
  local jobs=$1 uid=$2
  shift 2
  : >"$CALLS"
  local status=0
  ANC_JOBS=$jobs FAKE_UID=$uid bash "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
  echo "$status"
}

echo "-- a value that is not a count is refused"
for bad in abc 0 -3 1025 2.5 " 4" 4x 99999; do
  for program in "$sim sweep --freqs 200 --n-presses 0 --seconds 2 --measure 1" \
                 "$measure --preset desk --no-sweep --out $work/measured"; do
    status=0
    err=$(ANC_JOBS=$bad $program 2>&1 >/dev/null) || status=$?
    [ "$status" -eq 2 ] || fail "ANC_JOBS='$bad' $(basename "${program%% *}"): status $status, not 2"
    grep -q "ANC_JOBS='$bad' is not a whole number" <<<"$err" ||
      fail "ANC_JOBS='$bad' $(basename "${program%% *}") does not say why: $err"
  done
  for tool in tools/install-deps.sh "tools/cross-build-deps.sh $work/prefix"; do
    # Not root: a script that took the value would now ask sudo.
    status=$(script "$bad" 1000 "$source"/$tool)
    [ "$status" -eq 2 ] || fail "ANC_JOBS='$bad' $tool: status $status, not 2"
    grep -q "ANC_JOBS='$bad' is not a whole number of jobs from 1 to 1024" "$work/err" ||
      fail "ANC_JOBS='$bad' $tool does not say why: $(cat "$work/err")"
    [ ! -s "$CALLS" ] || fail "ANC_JOBS='$bad' $tool went on: $(cat "$CALLS")"
  done
done

echo "-- a good value reaches the root half of the scripts"
for tool in tools/install-deps.sh "tools/cross-build-deps.sh $work/prefix"; do
  script 3 1000 "$source"/$tool >/dev/null
  grep -q "^sudo env ANC_JOBS=3 bash " "$CALLS" || fail "$tool does not hand ANC_JOBS=3 to sudo: $(cat "$CALLS")"
done
# An empty value is the shell's unset (${ANC_JOBS:-...}): every core.
script "" 1000 "$source/tools/install-deps.sh" >/dev/null
grep -q "^sudo env ANC_JOBS=$(nproc) bash " "$CALLS" || fail "an empty ANC_JOBS is not every core: $(cat "$CALLS")"

echo "-- apt's output in a log, its end shown when a step fails"
status=$(script "" 0 "$source/tools/install-deps.sh")
[ "$status" -eq 100 ] || fail "install-deps.sh: status $status, not apt-get's 100"
[ "$(wc -l <"$work/out")" -eq 1 ] && grep -q "^install-deps.sh: installing .* (apt's output: /tmp/anc-install-deps\." "$work/out" ||
  fail "install-deps.sh says more than its one line before the failure: $(cat "$work/out")"
grep -q "^install-deps.sh: FAILED; the end of /tmp/anc-install-deps\." "$work/err" && grep -q "Unable to locate package" "$work/err" ||
  fail "install-deps.sh does not show the log's end: $(cat "$work/err")"
rm -f "$(grep -o '/tmp/anc-install-deps\.[^)]*' "$work/out")"
status=$(script "" 0 "$source/tools/install-deps.sh" --verbose)
[ "$status" -eq 100 ] || fail "install-deps.sh --verbose: status $status, not 100"
grep -q "W: a warning apt gives" "$work/out" || fail "install-deps.sh --verbose hides apt's output"
if grep -q "FAILED; the end of" "$work/err"; then fail "install-deps.sh --verbose shows a log it did not write"; fi

echo "-- the programs' parallel runs take ANC_JOBS threads, and --jobs wins"
# The most threads the command had at once, sampled while it ran; it is
# ended after SECONDS (its threads are there from its first second).
peak_threads() {  # SECONDS COMMAND...
  local limit=$1
  shift
  "$@" >/dev/null 2>&1 &
  local pid=$! most=0 key value end=$((SECONDS + limit))
  while [ -e "/proc/$pid/status" ] && [ "$SECONDS" -lt "$end" ]; do
    while read -r key value _; do
      if [ "$key" = Threads: ] && [ "$value" -gt "$most" ]; then most=$value; fi
    done <"/proc/$pid/status" 2>/dev/null || true
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$most"
}
sweep=(sweep --freqs 200,250,300 --n-presses 0,6,12 --seconds 20)
predict=(--preset desk --repeat 1 --sweep-seconds 10 --out "$work/measured")
# program, the limit in seconds, ANC_JOBS, --jobs or none, threads expected (the main one and the workers)
while read -r name limit jobs option expected; do
  if [ "$name" = anc-sim ]; then command=("$sim" "${sweep[@]}"); else command=("$measure" "${predict[@]}"); fi
  if [ "$option" != - ]; then command+=(--jobs "$option"); fi
  got=$(peak_threads "$limit" env ANC_JOBS="$jobs" "${command[@]}")
  echo "$name, ANC_JOBS=$jobs, --jobs $option: $got threads at most"
  [ "$got" -eq "$expected" ] || fail "$name with ANC_JOBS=$jobs and --jobs $option: $got threads, not $expected"
done <<'CASES'
anc-sim     20 2 -  3
anc-sim     20 3 -  4
anc-sim     20 2 1  2
anc-measure  4 2 -  3
anc-measure  4 3 1  2
CASES

echo "-- --help says where the default comes from"
for help in "$sim sweep --help" "$measure --help"; do
  text=$($help)
  grep -A1 -- "--jobs" <<<"$text" | grep -q "default: ANC_JOBS if set" || fail "$help does not name ANC_JOBS"
done

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "jobs cap test: all checks held"
