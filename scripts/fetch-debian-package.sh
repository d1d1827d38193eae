#!/usr/bin/env bash
# Downloads one Debian package for any processor and unpacks it into a cache,
# without installing it and without adding a foreign architecture to this
# machine's dpkg: apt runs with a private state, cache and list directory
# that only know the machine's own package sources, for that one processor.
# Prints the unpacked tree's directory on the last line; a second call finds
# it there and downloads nothing. The package's version is in <dir>/VERSION.
# Usage: scripts/fetch-debian-package.sh PACKAGE ARCH   (ARCH: amd64, arm64, i386, ...)
#   FIRMWARE_TEST_CACHE overrides the cache's root directory.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 PACKAGE ARCH" >&2
  exit 2
fi
package=$1
arch=$2
root=${FIRMWARE_TEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/firmware-test-packages}
tree="$root/${package}_$arch"

if [ ! -s "$tree/VERSION" ]; then
  apt_root="$root/apt-$arch"
  mkdir -p "$apt_root/lists/partial" "$apt_root/archives/partial" "$apt_root/sources"
  # The machine's own sources, read from where apt keeps them.
  cp /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list "$apt_root/sources/" 2>/dev/null || true
  [ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$apt_root/sources/main.list"
  : >"$apt_root/status"
  # shellcheck source=scripts/private-apt.sh
  source "$(dirname "$0")/private-apt.sh"
  private_apt_options "$arch" "$apt_root"
  # The lists are fetched once per processor and kept beside the packages.
  if ! ls "$apt_root/lists/" | grep -q '_Packages'; then
    echo "fetch: package lists for $arch" >&2
    apt-get "${apt_options[@]}" update >&2
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "fetch: downloading $package for $arch" >&2
  if ! (cd "$work" && apt-get "${apt_options[@]}" download "$package:$arch") >&2; then
    # Stale lists name a version the mirror no longer has: refresh and retry.
    apt-get "${apt_options[@]}" update >&2
    (cd "$work" && apt-get "${apt_options[@]}" download "$package:$arch") >&2
  fi
  deb=$(ls "$work"/*.deb)
  rm -rf "$tree"
  mkdir -p "$tree"
  dpkg-deb -x "$deb" "$tree"
  dpkg-deb -f "$deb" Version >"$tree/VERSION"
fi

echo "$tree"
