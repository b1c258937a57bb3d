#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, and runs every test; then the Windows
# lane: the Qt-free core cross-built with MinGW-w64 and its tests run under Wine.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan
# The tools are tested from outside too; they live in the asan build.
ctest --preset asan -j2 "$@"
./scripts/windows-lane.sh
