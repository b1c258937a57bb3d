#!/usr/bin/env bash
# The Windows lane: cross-builds the Qt-free core and its tests with MinGW-w64, runs them under Wine, and
# checks that the analysis gives bit-identical results in the Linux build (build/asan, made first by
# test.sh) and the Windows build on the same input files.
# What Debian has no MinGW package for is built here from Debian's source packages (libsodium) or their
# single-file amalgamation (simdjson), once, under build/mingw-deps.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=$PWD/build/mingw-deps
export WINEPREFIX=$deps/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
triplet=x86_64-w64-mingw32

say() { echo "windows lane: $*"; }

# A Wine that cannot start a program at all skips the lane, loudly; anything else that fails fails it.
mkdir -p "$deps"
probe=$deps/probe
if [ ! -f "$probe/probe.exe" ]; then
  mkdir -p "$probe"
  printf '#include <cstdio>\nint main() { std::puts("wine runs"); return 0; }\n' >"$probe/probe.cpp"
  $triplet-g++-posix -static -O1 "$probe/probe.cpp" -o "$probe/probe.exe"
fi
# The Wine server and the services it starts outlive the programs: started first, with none of our output
# open, so that they hold no pipe that ctest or the checks below wait on. One server for the whole lane.
wineserver -p </dev/null >/dev/null 2>&1 || true
wine wineboot -i </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
if ! wine "$probe/probe.exe" </dev/null >"$probe/out.txt" 2>&1 || ! grep -q "wine runs" "$probe/out.txt"; then
  echo "========================================================================"
  echo "WINDOWS LANE SKIPPED: Wine cannot run a Windows program on this machine:"
  tail -5 "$probe/out.txt"
  echo "========================================================================"
  exit 0
fi

# Debian's source packages, fetched with apt through a private source list, so that the system's apt
# configuration stays as it is.
fetch_source() {
  local package=$1 apt=$deps/apt
  mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$deps/src"
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename main" \
    >"$apt/sources.list"
  local options=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt" -o APT::Sandbox::User=root)
  [ -n "$(ls "$apt/lists" 2>/dev/null | grep -v partial || true)" ] || apt-get "${options[@]}" update -qq
  (cd "$deps/src" && apt-get "${options[@]}" source --download-only -qq "$package")
}

# simdjson: Debian ships only the header; its source package has the amalgamation beside it.
if [ ! -f "$deps/simdjson/simdjson.cpp" ]; then
  version=$(dpkg-query -W -f='${Version}' libsimdjson-dev | cut -d- -f1)
  say "simdjson $version from Debian's source package"
  fetch_source simdjson
  mkdir -p "$deps/simdjson"
  tar -xzf "$deps/src/simdjson_$version.orig.tar.gz" -C "$deps/simdjson" --strip-components=2 \
    "simdjson-$version/singleheader/simdjson.cpp" "simdjson-$version/singleheader/simdjson.h"
fi

# libsodium: built as a static MinGW library from Debian's source package.
if [ ! -f "$deps/prefix/lib/libsodium.a" ]; then
  say "libsodium from Debian's source package, built for MinGW"
  fetch_source libsodium
  tarball=$(ls "$deps"/src/libsodium_*.orig.tar.gz | head -1)
  rm -rf "$deps/sodium-build" && mkdir -p "$deps/sodium-build"
  tar -xzf "$tarball" -C "$deps/sodium-build" --strip-components=1
  (cd "$deps/sodium-build" && ./autogen.sh -s >/dev/null 2>&1 &&
    ./configure -q --host=$triplet CC=$triplet-gcc-posix --prefix="$deps/prefix" \
      --disable-shared --enable-static --disable-dependency-tracking >/dev/null &&
    make -s -j2 >/dev/null && make -s install >/dev/null)
fi

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j2
ctest --preset mingw -j2

# The same analysis on the same files: the Linux build writes the fixtures (once) and its results, the
# Windows build reads the same files; the two result files must be equal byte for byte.
digest=$PWD/build/mingw/analysis-digest
rm -rf "$digest" && mkdir -p "$digest"
if ! PARVOLANE_ANALYSIS_DIGEST_DIR=$digest \
  build/asan/tests/test_analysis --gtest_filter='AnalysisDigest.*' >"$digest/posix.log" 2>&1; then
  cat "$digest/posix.log"
  exit 1
fi
if ! PARVOLANE_ANALYSIS_DIGEST_DIR=$(winepath -w "$digest" 2>/dev/null </dev/null) \
  wine build/mingw/tests/test_analysis.exe --gtest_filter='AnalysisDigest.*' </dev/null >"$digest/windows.log" 2>&1; then
  cat "$digest/windows.log"
  exit 1
fi
if ! cmp -s "$digest/results-posix.txt" "$digest/results-windows.txt"; then
  say "the analysis results differ between the Linux and the Windows builds:"
  diff "$digest/results-posix.txt" "$digest/results-windows.txt" | head -20
  exit 1
fi
say "analysis results bit-identical on Linux and Windows ($(grep -c '^file' "$digest/results-posix.txt") files)"
