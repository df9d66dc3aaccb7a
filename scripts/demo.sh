#!/usr/bin/env bash
# Main job until a host runs: the frame-encoder benchmark on a 1920x1080 synthetic frame.
set -euo pipefail
cd "$(dirname "$0")/.."
build/release/bench/encode_frame_bench --benchmark_min_time=0.2
