#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo host program: on a real
# device when usbmuxd lists one, otherwise on the simulated device.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELLIS_BUILD_TESTS=OFF -DTRELLIS_BUILD_BENCH=OFF

sim_pid=""
work=$(mktemp -d)
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${USBMUXD_SOCKET_ADDRESS:-}" ] && [ -S /var/run/usbmuxd ] && [ -n "$(idevice_id -l 2>/dev/null)" ]; then
  echo "Using the attached device(s): $(idevice_id -l | tr '\n' ' ')"
else
  build/demo/devicesim "$root/DeviceSim/scenarios/demo.plist" >"$work/devicesim.out" 2>"$work/devicesim.err" &
  sim_pid=$!
  for _ in $(seq 1 100); do
    line=$(grep -m1 '^USBMUXD_SOCKET_ADDRESS=' "$work/devicesim.out" || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  if [ -z "$line" ]; then echo "devicesim did not start:"; cat "$work/devicesim.err"; exit 1; fi
  export "$line"
  echo "No device attached: using the simulated device ($line)"
fi

build/demo/trellis_demo "$@"
