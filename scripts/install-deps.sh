#!/usr/bin/env bash
# Installs, on Debian 12, the packages in packages.txt that building, testing
# and running the images need; those already there are left alone. apt's whole
# output goes to build/logs/apt.log; the console gets one progress line
# (packages unpacked and set up of all), rewritten on a terminal and every
# 30 s elsewhere. Then fetches, once, what the firmware tests run besides our
# images: Debian's refind for every processor and Debian's kernels.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
log=$(cd "$here/.." && pwd)/build/logs/apt.log
read -r -a packages <<<"$(tr '\n' ' ' <"$here/packages.txt")"

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

fail_with_log() {
  echo "packages: $1; the end of ${log}:"
  tail -n 20 "$log" | sed 's/^/  | /'
  exit 1
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "packages: all ${#packages[@]} from scripts/packages.txt are installed"
else
  mkdir -p "$(dirname "$log")"
  echo "packages: installing ${#missing[@]} of ${#packages[@]}: ${missing[*]}"
  echo "packages: apt's whole output goes to ${log}"
  as_root=()
  [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update >"$log" 2>&1 || fail_with_log "apt-get update failed"
  # What apt will install, dependencies included, and what it upgrades on the way.
  total=$(apt-get install -s -y --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1 &
  apt_pid=$!
  count() { grep -c "$1" "$log" || true; }
  shown=-30
  while kill -0 "$apt_pid" 2>/dev/null; do
    line="packages: $(count '^Unpacking ') of $total unpacked, $(count '^Setting up ') set up"
    if [ -t 1 ]; then
      printf '\r%s\033[K' "$line"
    elif [ $((SECONDS - shown)) -ge 30 ]; then
      echo "$line"
      shown=$SECONDS
    fi
    sleep 1
  done
  [ -t 1 ] && printf '\r\033[K'
  wait "$apt_pid" || fail_with_log "apt-get install failed"
  echo "packages: installed ${missing[*]}, with $((total - ${#missing[@]})) packages they need or upgrade"
fi

# The firmware test's third-party file-system drivers for every processor,
# unpacked into a cache (their downloads say so on stderr).
echo "packages: refind's file-system drivers for x64, aa64 and ia32 (once, about 11 MB of packages)"
"$here/fetch-client-drivers.sh" >/dev/null
# refind and Debian's kernels for the boot test (once, about 135 MB of packages).
echo "packages: refind and Debian's Linux kernels for the boot test (once, about 135 MB of packages)"
"$here/fetch-boot-packages.sh" amd64 arm64 >/dev/null
