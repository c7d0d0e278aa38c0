#!/usr/bin/env bash
# Cross-builds the libraries the lab needs on Windows (FFTW, libsndfile,
# libsoxr, PLplot), which Debian does not package for MinGW, from Debian's own source
# packages at the versions Debian 12 ships, into a prefix that the Windows
# build finds (cmake/mingw-w64.cmake looks in /opt/anc-mingw64):
#   cross-build-deps.sh [PREFIX]
# A prefix built from the same versions is kept as it is. Needs the MinGW-w64
# compilers and CMake (install-deps.sh --windows installs them, then runs this).
set -euo pipefail
prefix=${1:-/opt/anc-mingw64}
root=$(cd "$(dirname "$0")/.." && pwd)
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
if [ "$(id -u)" -ne 0 ]; then exec sudo bash "$0" "$@"; fi
export DEBIAN_FRONTEND=noninteractive
jobs=$(nproc)

# Source entries for the suites the machine installs from.
if ! apt-get source --print-uris -qq "fftw3=$fftw" >/dev/null 2>&1; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/anc-deb-src.sources
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/anc-deb-src.list
  fi
  apt-get update -qq
fi
apt-get install -y -qq --no-install-recommends dpkg-dev xz-utils >/dev/null

work=$(mktemp -d /tmp/anc-cross-deps.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Each file of a source package through apt's own downloader, which checks
# the hash its signed index gives. Debian's changes are applied where the
# archive has them; PLplot's are packaging only, and the archive here may
# lack them, so its upstream tarball (the same hash check) is enough.
fetch() {  # package=version [orig-only]
  apt-get source --print-uris -qq "$1" | while read -r uri name _size hash; do
    uri=${uri//\'/}
    if [ "${2:-}" = orig-only ] && [[ $name != *.orig.tar.* ]]; then continue; fi
    /usr/lib/apt/apt-helper -qq download-file "$uri" "$name" "$hash" >/dev/null
  done
}

started=$(date +%s)
fetch "fftw3=$fftw"
fetch "libsndfile=$sndfile"
fetch "plplot=$plplot" orig-only
fetch "libsoxr=$soxr"
dpkg-source -x --no-check "fftw3_$fftw.dsc" fftw >/dev/null
dpkg-source -x --no-check "libsndfile_$sndfile.dsc" sndfile >/dev/null
dpkg-source -x --no-check "libsoxr_$soxr.dsc" soxr >/dev/null
mkdir plplot && tar xf plplot_5.15.0+dfsg2.orig.tar.xz -C plplot --strip-components=1
# Debian's tarball leaves out the web site the build adds as a folder.
mkdir -p plplot/www && : >plplot/www/CMakeLists.txt

rm -rf "$prefix"
mkdir -p "$prefix"

(
  cd fftw
  ./configure -q --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-fortran --enable-static --disable-shared \
    --enable-sse2 --enable-avx2 --with-our-malloc CFLAGS="-O3" >/dev/null
  make -s -j "$jobs" >/dev/null 2>&1
  make -s install >/dev/null
) &
fftw_pid=$!

cmake -S sndfile -B sndfile-build --toolchain "$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF \
  -DBUILD_PROGRAMS=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DENABLE_CPACK=OFF >/dev/null
cmake --build sndfile-build -j "$jobs" >/dev/null
cmake --install sndfile-build >/dev/null

cmake -S soxr -B soxr-build --toolchain "$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DWITH_OPENMP=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_LSR_BINDINGS=OFF \
  -Wno-dev >/dev/null
cmake --build soxr-build -j "$jobs" >/dev/null
cmake --install soxr-build >/dev/null

# PLplot with its SVG device alone, built in: its build runs three small
# generators, which a native configure provides.
plplot_options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DENABLE_DYNDRIVERS=OFF
  -DDEFAULT_NO_BINDINGS=ON -DDEFAULT_NO_DEVICES=ON -DPLD_svg=ON -DBUILD_TEST=OFF -DBUILD_DOC=OFF
  -DBUILD_DOX_DOC=OFF -DHAVE_SHAPELIB=OFF -DPL_HAVE_QHULL=OFF -DPLPLOT_USE_QT5=OFF)
cmake -S plplot -B plplot-native "${plplot_options[@]}" >/dev/null
cmake --build plplot-native -j "$jobs" --target tai-utc-gen deltaT-gen plhershey-unicode-gen >/dev/null
cmake -S plplot -B plplot-build --toolchain "$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_NATIVE_BINARY_DIR="$work/plplot-native" "${plplot_options[@]}" >/dev/null
cmake --build plplot-build -j "$jobs" >/dev/null
cmake --install plplot-build >/dev/null

wait "$fftw_pid"
test -f "$prefix/lib/libfftw3.a"
echo "$stamp" >"$prefix/anc-deps.txt"
echo "cross-build-deps.sh: FFTW, libsndfile, libsoxr and PLplot built into $prefix in $(($(date +%s) - started)) s"
