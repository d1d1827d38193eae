#!/usr/bin/env bash
# Installs, on Debian 12, the packages in packages.txt that building, testing
# and running the images need; those already there are left alone. apt's own
# lines (one per download, one per package unpacked and set up) show progress.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
read -r -a packages <<<"$(tr '\n' ' ' <"$here/packages.txt")"

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "packages: all ${#packages[@]} from scripts/packages.txt are installed"
else
  echo "packages: installing ${#missing[@]} of ${#packages[@]}: ${missing[*]}"
  as_root=()
  [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  echo "packages: apt-get update"
  "${as_root[@]}" apt-get update
  echo "packages: apt-get install (with their dependencies; a few minutes on a fresh machine)"
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  echo "packages: installed ${missing[*]}"
fi

# The firmware test's third-party file-system drivers for every processor,
# unpacked into a cache (their downloads say so on stderr).
"$here/fetch-client-drivers.sh" >/dev/null
