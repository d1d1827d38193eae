#!/usr/bin/env bash
# Builds both driver images and the probe application into build/, runs them
# in U-Boot under QEMU exactly as the firmware test does, and prints what the
# drivers did there and PASS or FAIL (the exit status says the same).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

echo "Building sectorgate.efi, recordpost.efi and the probe into build/ ..."
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target sectorgate_efi recordpost_efi probe_efi >/dev/null

echo "Running them in U-Boot under QEMU ..."
mkdir -p "$root/build/firmware_test"
exec python3 "$root/firmware_test/run_firmware_test.py" --images "$root/build/images" --quiet \
  --transcript "$root/build/firmware_test/demo-transcript.txt"
