#!/usr/bin/env bash
# What the boot test boots, for each processor it runs on: Debian's refind
# package (the boot manager and its file-system drivers) and the kernel of
# Debian's linux-image package. Both are downloaded and unpacked by
# fetch-debian-package.sh, never installed. Of the kernel package (about
# 70 MB for amd64, 60 MB for arm64) only boot/vmlinuz-* is kept, in a cache
# of its own; the unpacked modules (several hundred MB) are removed.
# A second call finds everything there and downloads nothing.
#
# Prints one line per processor:
#   ARCH REFIND_DIR REFIND_VERSION KERNEL_FILE KERNEL_PACKAGE KERNEL_VERSION
# where REFIND_DIR holds refind_<efi-arch>.efi and drivers_<efi-arch>/.
# Usage: scripts/fetch-boot-packages.sh [ARCH...]   (default: amd64 arm64)
#   FIRMWARE_TEST_CACHE overrides the cache's root directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=${FIRMWARE_TEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/firmware-test-packages}
[ $# -eq 0 ] && set -- amd64 arm64

fetch() { "$here/fetch-debian-package.sh" "$1" "$2" | tail -n 1; }

# linux-image-ARCH is a metapackage: the kernel is in the package of the
# version it depends on, named by the kernel's ABI (linux-image-6.1.0-N-ARCH).
# Read that Depends from the same private package lists the fetcher used.
# shellcheck source=scripts/private-apt.sh
source "$here/private-apt.sh"
kernel_package() {
  local arch=$1 version=$2
  private_apt_options "$arch" "$root/apt-$arch"
  apt-cache "${apt_options[@]}" show "linux-image-$arch=$version" |
    sed -n 's/^Depends: .*\(linux-image-[0-9][^ ,]*-'"$arch"'\).*/\1/p' | head -n 1
}

for arch in "$@"; do
  refind=$(fetch refind "$arch")
  kernels="$root/kernel_$arch"
  if [ ! -s "$kernels/PACKAGE" ]; then
    meta=$(fetch "linux-image-$arch" "$arch")
    package=$(kernel_package "$arch" "$(cat "$meta/VERSION")")
    if [ -z "$package" ]; then
      echo "fetch: linux-image-$arch $(cat "$meta/VERSION") names no kernel package" >&2
      exit 1
    fi
    tree=$(fetch "$package" "$arch")
    rm -rf "$kernels"
    mkdir -p "$kernels"
    cp "$tree"/boot/vmlinuz-* "$kernels/"
    cp "$tree/VERSION" "$kernels/VERSION"
    rm -rf "$tree" "$meta"
    echo "$package" >"$kernels/PACKAGE"
  fi
  kernel=$(ls "$kernels"/vmlinuz-*)
  echo "$arch $refind/usr/share/refind/refind $(cat "$refind/VERSION") $kernel" \
    "$(cat "$kernels/PACKAGE") $(cat "$kernels/VERSION")"
done
