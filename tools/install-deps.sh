#!/usr/bin/env bash
# Installs what the station needs to build, test and run on Debian 12.
#   install-deps.sh              build, tests, benchmarks, the sound server and the browser for the tests
#   install-deps.sh --analysis   also clang's fuzzer runtime, clang-tidy and cppcheck (CI)
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then exec sudo bash "$0" "$@"; fi
export DEBIAN_FRONTEND=noninteractive
packages=(cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libliquid-dev
  libcli11-dev libsndfile1-dev libplplot-dev plplot-driver-cairo
  portaudio19-dev pulseaudio pulseaudio-utils libasound2-plugins sox tmux
  libcpp-httplib-dev chromium chromium-driver python3-selenium)
if [ "${1:-}" = "--analysis" ]; then
  packages+=(clang-14 libclang-rt-14-dev clang-tidy cppcheck)
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
