#!/usr/bin/env bash
# Puts the UEFI file-system drivers of Debian's refind package into a cache
# directory for the firmware test, where they read volumes through
# sectorgate's Disk I/O as clients nobody here wrote. The package is only
# downloaded and unpacked (apt-get download, dpkg-deb -x), never installed.
# Prints the cache directory on the last line of its output; does nothing
# else when the drivers are already there.
# Usage: scripts/fetch-client-drivers.sh   (CLIENT_DRIVER_CACHE overrides the directory)
set -euo pipefail

cache=${CLIENT_DRIVER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/firmware-test-clients}
drivers=(ext4_x64.efi iso9660_x64.efi)

have_all() {
  [ -s "$cache/refind-version" ] || return 1
  for driver in "${drivers[@]}"; do
    [ -s "$cache/$driver" ] || return 1
  done
}

if ! have_all; then
  mkdir -p "$cache"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  download() {
    # As root apt would hand the download to its sandbox user, who cannot
    # write into a private temporary directory.
    (cd "$work" && apt-get -q -o APT::Sandbox::User="$(id -un)" download refind) >/dev/null
  }
  # A fresh machine has no package lists yet.
  if ! download 2>/dev/null; then
    as_root=()
    [ "$(id -u)" -ne 0 ] && as_root=(sudo)
    "${as_root[@]}" apt-get update -qq
    download
  fi
  package=$(ls "$work"/refind_*.deb)
  dpkg-deb -x "$package" "$work/tree"
  for driver in "${drivers[@]}"; do
    cp "$work/tree/usr/share/refind/refind/drivers_x64/$driver" "$cache/$driver"
  done
  dpkg-deb -f "$package" Version >"$cache/refind-version"
fi

echo "refind $(cat "$cache/refind-version") file-system drivers (${drivers[*]}) in:"
echo "$cache"
