#!/usr/bin/env bash
# Builds both driver images and the firmware test's applications into build/
# for every processor (x64, aa64, ia32), runs them in each processor's U-Boot
# under QEMU exactly as the firmware tests do, and prints what the drivers did
# there: first with our probe, then with file-system drivers that nobody here
# wrote (Debian's refind package, built for that processor) reading ext4,
# ISO 9660 and btrfs volumes through sectorgate. Ends with a verdict line per
# processor, then the real-client test's verdict over all of them (the exit
# status is non-zero if anything failed).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

echo "Building sectorgate.efi, recordpost.efi and the test applications for x64, aa64 and ia32 into build/ ..."
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j"$(nproc)" \
  --target sectorgate_efi recordpost_efi probe_efi client_efi enable_sse_efi >/dev/null

out="$root/build/firmware_test"
mkdir -p "$out"
status=0
all_clients=PASS
verdicts=()
# Each script ends with its own verdict; here they are gathered at the end.
drop_verdict() { sed -e '/^firmware test: /d' -e '/^real-client firmware test: /d'; }
for arch in x64 aa64 ia32; do
  echo "$arch: the probe, then refind's $arch drivers reading through sectorgate, in U-Boot under QEMU ..."
  probe=PASS
  python3 "$root/firmware_test/run_firmware_test.py" --arch "$arch" --images "$root/build/images/$arch" --brief \
    --transcript "$out/demo-transcript-$arch.txt" | drop_verdict || probe=FAIL
  clients=PASS
  python3 "$root/firmware_test/run_client_test.py" --arch "$arch" --images "$root/build/images/$arch" --brief \
    --transcript-dir "$out/demo-client-transcripts/$arch" | drop_verdict || clients=FAIL
  [ "$probe" = PASS ] || status=1
  [ "$clients" = PASS ] || { status=1; all_clients=FAIL; }
  verdicts+=("$arch: firmware test $probe, real-client test $clients")
done
echo "Serial transcripts: build/firmware_test/demo-transcript-<arch>.txt and demo-client-transcripts/<arch>/"
printf '%s\n' "${verdicts[@]}"
echo "real-client firmware test: $all_clients"
exit $status
