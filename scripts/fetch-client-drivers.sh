#!/usr/bin/env bash
# Puts the UEFI file-system drivers of Debian's refind package, for every
# processor the firmware test runs on (x64, aa64, ia32), into a cache
# directory, where they read volumes through sectorgate's Disk I/O as clients
# nobody here wrote. Each processor's package comes through
# fetch-debian-package.sh: downloaded and unpacked, never installed, and no
# architecture added to this machine's dpkg.
# The cache holds <driver>_<arch>.efi, refind-version-<arch> (the package
# version each came from) and refind-version (the x64 one). Prints the cache
# directory on the last line of its output; does nothing else when the
# drivers are already there.
# Usage: scripts/fetch-client-drivers.sh   (CLIENT_DRIVER_CACHE overrides the directory)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${CLIENT_DRIVER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/firmware-test-clients}
drivers=(ext4 iso9660 btrfs)
# UEFI's short name of each processor, and Debian's.
arches=(x64:amd64 aa64:arm64 ia32:i386)

have_all() {
  local arch=$1
  [ -s "$cache/refind-version-$arch" ] || return 1
  for driver in "${drivers[@]}"; do
    [ -s "$cache/${driver}_$arch.efi" ] || return 1
  done
}

mkdir -p "$cache"
# Tests that run side by side may call this at once: one fills the cache.
exec 9>"$cache/.lock"
flock 9
for pair in "${arches[@]}"; do
  arch=${pair%%:*}
  debian_arch=${pair#*:}
  if ! have_all "$arch"; then
    tree=$("$here/fetch-debian-package.sh" refind "$debian_arch" | tail -n 1)
    for driver in "${drivers[@]}"; do
      cp "$tree/usr/share/refind/refind/drivers_$arch/${driver}_$arch.efi" "$cache/"
    done
    cp "$tree/VERSION" "$cache/refind-version-$arch"
  fi
done
cmp -s "$cache/refind-version-x64" "$cache/refind-version" || cp "$cache/refind-version-x64" "$cache/refind-version"

versions=$(for pair in "${arches[@]}"; do echo -n "${pair%%:*} $(cat "$cache/refind-version-${pair%%:*}"), "; done)
echo "refind file-system drivers (${drivers[*]}) for ${versions%, } in:"
echo "$cache"
