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

# Contacts are backed up into build/demo/contacts. Only the simulated device's contacts are
# changed (a small contact file merged in); a real device's only when you pass --change-contacts.
demo_args=(--out "$root/build/demo/contacts")
if [ -z "${USBMUXD_SOCKET_ADDRESS:-}" ] && [ -S /var/run/usbmuxd ] && [ -n "$(idevice_id -l 2>/dev/null)" ]; then
  echo "Using the attached device(s): $(idevice_id -l | tr '\n' ' ')"
else
  demo_args+=(--change-contacts)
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

# Without --backup, also convert a sample device backup (flat layout) made
# from the real address-book samples beside the repository, when they are there.
args=("$@")
own_backup=0
for a in "$@"; do [ "$a" = --backup ] && own_backup=1; done
sample="$root/../shared/fixtures/ios-backup-addressbook/ileapp-josh-hickman-ios15.3.1/checkpointed"
if [ $own_backup -eq 0 ] && [ -f "$sample/AddressBook.sqlitedb" ]; then
  mkdir -p "$work/backup"
  cp "$sample/AddressBook.sqlitedb" "$work/backup/31bb7ba8914766d4ba40d6dfb6113c8b614be442"
  cp "$sample/AddressBookImages.sqlitedb" "$work/backup/cd6702cea29fe89cf280a76794405adb17f9a0ee"
  args+=(--backup "$work/backup")
fi

build/demo/trellis_demo "${demo_args[@]}" "${args[@]}"
