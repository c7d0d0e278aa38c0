#!/usr/bin/env bash
# Installs what the station needs to build, test and run on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  cmake g++ make pkg-config \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libcli11-dev libsndfile1-dev libplplot-dev plplot-driver-cairo \
  portaudio19-dev pulseaudio pulseaudio-utils libasound2-plugins sox tmux \
  clang-14 libclang-rt-14-dev clang-tidy cppcheck libliquid-dev \
  >/dev/null
