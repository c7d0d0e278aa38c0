#!/usr/bin/env bash
# Installs what the station needs to build, test and run on Debian 12.
#   install-deps.sh              build, tests, benchmarks, the sound server and the browser for the tests,
#                                and what the package tests use; measured rooms from Debian's packages
#                                for the lab's real-room tests, unpacked into /opt/anc-rooms
#   install-deps.sh --analysis   also clang's fuzzer runtime, clang-tidy and cppcheck (CI)
#   install-deps.sh --windows    also the MinGW-w64 cross compiler, GoogleTest's sources, Wine, and the
#                                lab's libraries cross-built for Windows (tools/cross-build-deps.sh)
#   install-deps.sh --windows --no-cross-build   the packages only (CI cross-builds beside its other builds)
# (the options may be combined)
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then exec sudo bash "$0" "$@"; fi
export DEBIAN_FRONTEND=noninteractive
packages=(cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libliquid-dev
  libcli11-dev libsndfile1-dev libplplot-dev plplot-driver-cairo libfftw3-dev libsoxr-dev
  portaudio19-dev pulseaudio pulseaudio-utils libasound2-plugins sox tmux
  libboost-dev chromium chromium-driver python3-selenium
  debootstrap unzip file)
windows=false
cross_build=true
for option in "$@"; do
  case "$option" in
    --analysis) packages+=(clang-14 libclang-rt-14-dev clang-tidy cppcheck) ;;
    --windows) packages+=(g++-mingw-w64-x86-64-posix googletest wine wine64 util-linux dpkg-dev xz-utils)
      windows=true ;;
    --no-cross-build) cross_build=false ;;
    *) echo "install-deps.sh: unknown option $option" >&2; exit 2 ;;
  esac
done
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
rooms=/opt/anc-rooms
if [ ! -f "$rooms/kemar-90-30.wav" ]; then
  bash "$(dirname "$0")/../tests/rooms/fetch-measured-rooms.sh" "$rooms.new" >/dev/null && rm -rf "$rooms" && mv "$rooms.new" "$rooms"
fi
if $windows && $cross_build; then bash "$(dirname "$0")/cross-build-deps.sh"; fi
