#!/usr/bin/env bash
# Main job: a loopback session end to end. Starts the headless host with the
# synthetic screen in a temporary data folder, lets a viewer prove the password
# and receive frames for a few seconds, writes the screen it rebuilt as a PNG,
# prints the viewer's report, shows that a wrong password is refused, and stops
# the host. Builds nothing: the README command builds first.
#
# Environment: TAVIX_BUILD_DIR (default build/release), DEMO_SECONDS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${TAVIX_BUILD_DIR:-build/release}
watch_seconds=${DEMO_SECONDS:-3}
host_bin=$build_dir/tools/host/tavix-host-headless
viewer_bin=$build_dir/tools/viewer/tavix-viewer
out_dir=build/demo

for bin in "$host_bin" "$viewer_bin"; do
  if [ ! -x "$bin" ]; then
    echo "demo: $bin is missing; build first (bash scripts/build.sh)" >&2
    exit 1
  fi
done
mkdir -p "$out_dir"
rm -f "$out_dir/screen.png" "$out_dir/report.json" "$out_dir/refused.json" "$out_dir/host.log"

data_dir=$(mktemp -d)
host_out=$data_dir/host.out  # holds the password line: stays in the temporary folder
host_pid=""
cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  # The host's log without its announcement line.
  if [ -f "$host_out" ]; then grep -v '^{' "$host_out" > "$out_dir/host.log" || true; fi
  rm -rf "$data_dir"
}
trap cleanup EXIT

RD_CAPTURE=synthetic NO_COLOR=1 "$host_bin" --data-dir "$data_dir" > "$host_out" 2>&1 &
host_pid=$!

# The host announces itself with one JSON line: {"id":...,"password":...,"port":...}.
announcement=""
for _ in $(seq 1 100); do
  announcement=$(grep -m1 '^{' "$host_out" 2>/dev/null || true)
  [ -n "$announcement" ] && break
  if ! kill -0 "$host_pid" 2>/dev/null; then
    echo "demo: the host ended before announcing itself:" >&2
    cat "$host_out" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$announcement" ]; then
  echo "demo: the host did not announce itself within 10 s" >&2
  exit 1
fi
json_field() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\)\"\{0,1\}[,}].*/\1/p" <<<"$announcement"; }
port=$(json_field port)
host_id=$(json_field id)
password=$(json_field password)
if [ -z "$port" ] || [ -z "$password" ]; then
  echo "demo: cannot read the host's announcement" >&2
  exit 1
fi
echo "host $host_id listening on UDP port $port (synthetic screen)"

echo "viewer: right password, ${watch_seconds} s of frames"
status=0
"$viewer_bin" --host "127.0.0.1:$port" --cert "$data_dir/rd-host-cert.der" --password "$password" \
  --seconds "$watch_seconds" --png "$out_dir/screen.png" --report > "$out_dir/report.json" || status=$?
cat "$out_dir/report.json"
if [ "$status" -ne 0 ]; then
  echo "demo: the viewer failed (exit status $status)" >&2
  exit 1
fi
echo "screen written to $out_dir/screen.png"

echo "viewer: wrong password"
refused_status=0
"$viewer_bin" --host "127.0.0.1:$port" --cert "$data_dir/rd-host-cert.der" --password "WRONG0" \
  --seconds 1 --report > "$out_dir/refused.json" 2>/dev/null || refused_status=$?
cat "$out_dir/refused.json"
if [ "$refused_status" -eq 0 ] || ! grep -q '"close_reason":"auth"' "$out_dir/refused.json" ||
   ! grep -q '"verdict":0' "$out_dir/refused.json"; then
  echo "demo: a wrong password was not refused as expected" >&2
  exit 1
fi

kill -TERM "$host_pid"
wait "$host_pid" || true
host_pid=""
echo "host log (last lines, full log in $out_dir/host.log):"
grep -v '^{' "$host_out" | tail -n 8
echo "demo: ok"
