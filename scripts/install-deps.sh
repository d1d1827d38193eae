#!/usr/bin/env bash
# Installs, on Debian 12, the packages in packages.txt that building, testing
# and running the images need. Does nothing when all of them are there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
read -r -a packages <<<"$(tr '\n' ' ' <"$here/packages.txt")"

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# The firmware test's third-party file-system drivers, unpacked into a cache.
"$here/fetch-client-drivers.sh" >/dev/null
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
