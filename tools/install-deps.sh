#!/usr/bin/env bash
# Installs what the station needs to build, test and run on Debian 12.
#   install-deps.sh              build, tests, benchmarks, the sound server and the browser for the tests,
#                                and what the package tests use; measured rooms from Debian's packages
#                                for the lab's real-room tests, unpacked into /opt/anc-rooms
#   install-deps.sh --analysis   also clang's fuzzer runtime, clang-tidy and cppcheck (CI)
#   install-deps.sh --windows    also the MinGW-w64 cross compiler, GoogleTest's sources, Wine, and the
#                                lab's libraries cross-built for Windows (tools/cross-build-deps.sh)
#   install-deps.sh --windows --no-cross-build   the packages only (CI cross-builds beside its other builds)
#   install-deps.sh --verbose    apt's and the builds' own output on the terminal; without it that goes
#                                to a log, one line per step here, and the log's end if a step fails
# (the options may be combined). ANC_JOBS caps the jobs of the cross-build (tools/jobs.sh); a bad
# value is refused before anything is installed, so that a command line that goes on to build
# with -j "${ANC_JOBS:-$(nproc)}" stops here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/jobs.sh"
jobs=$(anc_jobs install-deps.sh) || exit 2
if [ "$(id -u)" -ne 0 ]; then exec sudo env ANC_JOBS="$jobs" bash "$0" "$@"; fi
export DEBIAN_FRONTEND=noninteractive
packages=(cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libliquid-dev
  libcli11-dev libsndfile1-dev libplplot-dev plplot-driver-cairo libfftw3-dev libsoxr-dev
  portaudio19-dev pulseaudio pulseaudio-utils libasound2-plugins sox tmux
  libboost-dev nlohmann-json3-dev chromium chromium-driver python3-selenium
  debootstrap unzip file)
windows=false
cross_build=true
verbose=false
for option in "$@"; do
  case "$option" in
    --analysis) packages+=(clang-14 libclang-rt-14-dev clang-tidy cppcheck) ;;
    --windows) packages+=(g++-mingw-w64-x86-64-posix googletest wine wine64 util-linux dpkg-dev xz-utils)
      windows=true ;;
    --no-cross-build) cross_build=false ;;
    --verbose) verbose=true ;;
    *) echo "install-deps.sh: unknown option $option" >&2; exit 2 ;;
  esac
done
where=
if $verbose; then
  say() { echo "install-deps.sh: $*"; }
else
  log=$(mktemp /tmp/anc-install-deps.XXXXXX.log)
  chmod 644 "$log"
  # The steps' output to the log, the script's own lines to the terminal
  # (4, what was standard output; 3, standard error).
  exec 3>&2 4>&1 >"$log" 2>&1
  say() { echo "install-deps.sh: $*" >&4; }
  failed() {
    local status=$?
    if [ "$status" -ne 0 ]; then { echo "install-deps.sh: FAILED; the end of $log:"; tail -n 40 "$log"; } >&3; fi
    exit "$status"
  }
  trap failed EXIT
  where=" (apt's output: $log)"
fi
say "installing ${#packages[@]} packages$where"
# A machine just booted often runs an apt of its own for a while (the daily
# update, unattended upgrades): its locks are waited for, ten minutes at
# most. apt-get install waits for dpkg's itself; update does not wait for
# the lists', so it is tried again while another holds them.
update_errors=$(mktemp)
for waited in $(seq 0 5 600); do
  if apt-get update -qq 2>"$update_errors"; then break; fi
  if ! grep -q "Could not get lock" "$update_errors" || [ "$waited" -eq 600 ]; then
    cat "$update_errors" >&2
    rm -f "$update_errors"
    exit 1
  fi
  if [ "$waited" -eq 0 ]; then say "waiting for another apt on this machine to finish: $(grep -m1 -o 'held by .*' "$update_errors")"; fi
  sleep 5
done
rm -f "$update_errors"
apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${packages[@]}"
rooms=/opt/anc-rooms
if [ ! -f "$rooms/kemar-90-30.wav" ]; then
  say "unpacking the measured rooms into $rooms"
  bash "$here/../tests/rooms/fetch-measured-rooms.sh" "$rooms.new" && rm -rf "$rooms" && mv "$rooms.new" "$rooms"
fi
if $windows && $cross_build; then
  if $verbose; then
    bash "$here/cross-build-deps.sh" --verbose
  else
    # Its own lines and its own log, whose end it shows when it fails.
    status=0
    bash "$here/cross-build-deps.sh" >&4 2>&3 || status=$?
    if [ "$status" -ne 0 ]; then trap - EXIT; exit "$status"; fi
  fi
fi
