#!/usr/bin/env bash
# Builds both driver images and the firmware test's applications into build/,
# runs them in U-Boot under QEMU exactly as the firmware tests do, and prints
# what the drivers did there: first with our probe, then with file-system
# drivers that nobody here wrote (Debian's refind package) reading ext4 and
# ISO 9660 volumes through sectorgate. Ends with PASS or FAIL for each (the
# exit status is non-zero if either failed).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

echo "Building sectorgate.efi, recordpost.efi and the test applications into build/ ..."
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j"$(nproc)" \
  --target sectorgate_efi recordpost_efi probe_efi client_efi enable_sse_efi >/dev/null

mkdir -p "$root/build/firmware_test"
status=0
echo "Running them in U-Boot under QEMU with the probe ..."
python3 "$root/firmware_test/run_firmware_test.py" --images "$root/build/images/x64" --quiet \
  --transcript "$root/build/firmware_test/demo-transcript.txt" || status=1
echo "Third-party file-system drivers reading through sectorgate in U-Boot under QEMU ..."
python3 "$root/firmware_test/run_client_test.py" --images "$root/build/images/x64" --quiet \
  --transcript-dir "$root/build/firmware_test/demo-client-transcripts" || status=1
exit $status
