#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only the missing ones.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libplist-dev libplist++-dev libimobiledevice-dev libusbmuxd-dev
  libsqlite3-dev libssl-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  libimobiledevice-utils ideviceinstaller binutils zlib1g-dev
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
