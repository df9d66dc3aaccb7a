#!/usr/bin/env bash
# Configures and builds the release preset (product libraries, tools, tests, benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release
