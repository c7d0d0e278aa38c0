#!/usr/bin/env bash
# Cross-builds the libraries the lab needs on Windows (FFTW, libsndfile,
# libsoxr, PLplot), which Debian does not package for MinGW, from Debian's own source
# packages at the versions Debian 12 ships, into a prefix that the Windows
# build finds (cmake/mingw-w64.cmake looks in /opt/anc-mingw64):
#   cross-build-deps.sh [--verbose] [PREFIX]
# A prefix built from the same versions is kept as it is. Needs the MinGW-w64
# compilers and CMake (install-deps.sh --windows installs them, then runs this).
# It says one line per step; the builds' own output (PLplot's configuration,
# CMake's and apt's warnings) goes to a log, whose end is shown if a step
# fails, or to the terminal with --verbose. ANC_JOBS caps its parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/jobs.sh"
jobs=$(anc_jobs cross-build-deps.sh) || exit 2
verbose=false
prefix=/opt/anc-mingw64
for argument in "$@"; do
  case "$argument" in
    --verbose) verbose=true ;;
    -*) echo "cross-build-deps.sh: unknown option $argument" >&2; exit 2 ;;
    *) prefix=$argument ;;
  esac
done
toolchain=$root/cmake/mingw-w64.cmake
# The versions are pinned: a change here rebuilds the prefix.
fftw=3.3.10-1
sndfile=1.2.0-1+deb12u1
plplot=5.15.0+dfsg2-6
soxr=0.1.3-4
stamp="fftw3=$fftw libsndfile=$sndfile libsoxr=$soxr plplot=$plplot toolchain=$(sha256sum "$toolchain" | cut -c1-16)"
if [ -f "$prefix/anc-deps.txt" ] && [ "$(cat "$prefix/anc-deps.txt")" = "$stamp" ]; then
  echo "cross-build-deps.sh: $prefix is up to date ($stamp)"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then exec sudo env ANC_JOBS="$jobs" bash "$0" "$@"; fi
export DEBIAN_FRONTEND=noninteractive

work=$(mktemp -d /tmp/anc-cross-deps.XXXXXX)
if $verbose; then
  say() { echo "cross-build-deps.sh: $*"; }
  say "building into $prefix with $jobs jobs"
else
  log=$(mktemp /tmp/anc-cross-build-deps.XXXXXX.log)
  chmod 644 "$log"  # build output only; readable by whoever ran the script through sudo
  # From here on everything the steps print goes to the log; the script's
  # own lines to the terminal (4, what was standard output; 3, standard error).
  exec 3>&2 4>&1 >"$log" 2>&1
  say() { echo "cross-build-deps.sh: $*" >&4; }
  say "building into $prefix with $jobs jobs; the full output goes to $log"
fi
# A process this script started, and everything it started.
kill_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
fftw_pid=
finish() {
  local status=$?
  set +e
  # FFTW's build, when it runs beside a step that failed.
  if [ -n "$fftw_pid" ]; then kill_tree "$fftw_pid"; wait "$fftw_pid" 2>/dev/null; fi
  rm -rf "$work"
  if [ "$status" -ne 0 ] && ! $verbose; then
    { echo "cross-build-deps.sh: FAILED; the end of $log:"; tail -n 40 "$log"; } >&3
  fi
  exit "$status"
}
trap finish EXIT

# Source entries for the suites the machine installs from.
if ! apt-get source --print-uris -qq "fftw3=$fftw" >/dev/null 2>&1; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/anc-deb-src.sources
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/anc-deb-src.list
  fi
  say "adding the source entries of the machine's suites"
  apt-get update -qq
fi
apt-get install -y -qq --no-install-recommends dpkg-dev xz-utils
cd "$work"

# Each file of a source package through apt's own downloader, which checks
# the hash its signed index gives. Debian's changes are applied where the
# archive has them; PLplot's are packaging only, and the archive here may
# lack them, so its upstream tarball (the same hash check) is enough.
# The files go to a folder of apt's own user, who downloads them (as root,
# apt would warn that it is not sandboxed).
mkdir sources
if id _apt >/dev/null 2>&1; then
  chmod 711 "$work"
  chown _apt sources
fi
fetch() {  # package=version [orig-only]
  apt-get source --print-uris -qq "$1" | while read -r uri name _size hash; do
    uri=${uri//\'/}
    if [ "${2:-}" = orig-only ] && [[ $name != *.orig.tar.* ]]; then continue; fi
    /usr/lib/apt/apt-helper -qq download-file "$uri" "sources/$name" "$hash"
  done
}

started=$(date +%s)
say "fetching the sources of FFTW, libsndfile, libsoxr and PLplot"
fetch "fftw3=$fftw"
fetch "libsndfile=$sndfile"
fetch "plplot=$plplot" orig-only
fetch "libsoxr=$soxr"
dpkg-source -x --no-check "sources/fftw3_$fftw.dsc" fftw
dpkg-source -x --no-check "sources/libsndfile_$sndfile.dsc" sndfile
dpkg-source -x --no-check "sources/libsoxr_$soxr.dsc" soxr
mkdir plplot && tar xf sources/plplot_5.15.0+dfsg2.orig.tar.xz -C plplot --strip-components=1
# Debian's tarball leaves out the web site the build adds as a folder.
mkdir -p plplot/www && : >plplot/www/CMakeLists.txt

rm -rf "$prefix"
mkdir -p "$prefix"

build_fftw() (
  cd fftw
  ./configure -q --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-fortran --enable-static --disable-shared \
    --enable-sse2 --enable-avx2 --with-our-malloc CFLAGS="-O3"
  make -s -j "$1"
  make -s install
)
# FFTW's long configure runs beside the other builds, the jobs shared
# between them so that the two together keep to the cap.
if [ "$jobs" -ge 2 ]; then
  say "building FFTW (beside the others, on $((jobs / 2)) of the $jobs jobs), then libsndfile"
  build_fftw $((jobs / 2)) &
  fftw_pid=$!
  jobs=$((jobs - jobs / 2))
else
  say "building FFTW, then libsndfile"
  build_fftw 1
fi

cmake -S sndfile -B sndfile-build --toolchain "$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF \
  -DBUILD_PROGRAMS=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DENABLE_CPACK=OFF
cmake --build sndfile-build -j "$jobs"
cmake --install sndfile-build

say "building libsoxr"
cmake -S soxr -B soxr-build --toolchain "$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DWITH_OPENMP=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_LSR_BINDINGS=OFF \
  -Wno-dev
cmake --build soxr-build -j "$jobs"
cmake --install soxr-build

# PLplot with its SVG device alone, built in: its build runs three small
# generators, which a native configure provides.
plplot_options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DENABLE_DYNDRIVERS=OFF
  -DDEFAULT_NO_BINDINGS=ON -DDEFAULT_NO_DEVICES=ON -DPLD_svg=ON -DBUILD_TEST=OFF -DBUILD_DOC=OFF
  -DBUILD_DOX_DOC=OFF -DHAVE_SHAPELIB=OFF -DPL_HAVE_QHULL=OFF -DPLPLOT_USE_QT5=OFF)
say "building PLplot: its generators for this machine, then the library for Windows"
cmake -S plplot -B plplot-native "${plplot_options[@]}"
cmake --build plplot-native -j "$jobs" --target tai-utc-gen deltaT-gen plhershey-unicode-gen
cmake -S plplot -B plplot-build --toolchain "$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_NATIVE_BINARY_DIR="$work/plplot-native" "${plplot_options[@]}"
cmake --build plplot-build -j "$jobs"
cmake --install plplot-build

if [ -n "$fftw_pid" ]; then
  say "waiting for FFTW"
  wait "$fftw_pid"
  fftw_pid=
fi
test -f "$prefix/lib/libfftw3.a"
echo "$stamp" >"$prefix/anc-deps.txt"
say "FFTW, libsndfile, libsoxr and PLplot built into $prefix in $(($(date +%s) - started)) s"
