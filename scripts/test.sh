#!/usr/bin/env bash
# Builds the release preset and runs every test. With --sanitize, the same
# tests run in the AddressSanitizer + UndefinedBehaviorSanitizer debug build.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=release
if [ "${1:-}" = "--sanitize" ]; then preset=debug-asan; fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
