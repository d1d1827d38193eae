#!/usr/bin/env python3
"""File-system drivers that nobody here wrote read real volumes through
sectorgate in U-Boot under QEMU, and the host checks every byte they read.

The clients are the ext4 and ISO 9660 drivers of Debian's refind package
(scripts/fetch-client-drivers.sh unpacks them into a cache). The host writes
files, makes disks of them (mke2fs -d, xorriso, sfdisk) and boots four
machines; in each, U-Boot runs sectorgate.efi (except on the control
machine), enable_sse.efi and our client application (client/), which loads
the drivers, connects every controller, reads every file of every volume
they produce, disconnects, reconnects and reads again, and prints each
file's path, size and CRC-32. The host compares them with what it wrote.

  control   the disks of the next machine, without sectorgate: no volume
  disks     ext4 on virtio (whole disk), on NVMe with 4096-byte sectors (ext4
            with 1 KiB blocks, so that the driver's reads start and end inside
            sectors), in a partition at LBA 63 of an AHCI disk, and ISO 9660
            on a removable USB disk (EHCI); then the in-firmware timings
  eltorito  a USB CD (usb-bot + scsi-cd, 2048-byte blocks) holding an El
            Torito disc: with Disk Info on the drive the gate must let it in
  plain-cd  the same drive holding a plain ISO 9660 disc: the gate refuses it

Buses left out, because U-Boot 2023.01 makes no Block I/O handle for them
(tried): a CD-ROM on AHCI or on the IDE controller (with the AHCI one, its
SATA scan also takes over half a minute), and anything on xHCI (it finds no
working USB controller there). U-Boot leaves the host controller out of a
USB device's path, so a second USB storage device gets the first one's path
and no handle: each USB CD has a machine of its own.

Exit status 0 only when every check of every machine passed, each expected
volume was read whole and right, twice, and nothing else appeared.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import client_media as media
import uboot_harness as harness

HERE = os.path.dirname(os.path.abspath(__file__))
FETCH_SCRIPT = os.path.join(HERE, "..", "scripts", "fetch-client-drivers.sh")
CLIENT_DRIVERS = {"ext4": "ext4_x64.efi", "iso9660": "iso9660_x64.efi"}
IMAGES = ("sectorgate.efi", "enable_sse.efi", "client.efi")
# U-Boot makes Block I/O handles only for devices it has probed: every
# machine brings up every bus before the images run.
SCANS = ["virtio scan", "nvme scan", "scsi scan", "usb start"]

VOLUME_LINE = re.compile(r"^volume (\d+) driver (\S+) block-size (\d+) blocks (\d+) io-align (\d+) "
                         r"partition (\d+) removable (\d+)$")
FILE_LINE = re.compile(r"^file (\d+) (\d+) (\S+) size (\d+) crc32 0x([0-9a-f]+)$")
PASS_STATS_LINE = re.compile(r"^pass-stats (\d+) (\d+) (.*)$")
MEASURE_LINE = re.compile(r"^measure (\S+) (.*)$")
MEASURES = ("readblocks", "readdisk-aligned", "readdisk-64-aligned", "client-read",
            "sectorgate-share-of-client-read")


def pairs(text):
    """'a 1 b 2' -> {'a': '1', 'b': '2'}"""
    words = text.split()
    return dict(zip(words[0::2], words[1::2]))


class Machine:
    def __init__(self, name, mode, with_sectorgate, device_args, volumes, description):
        self.name = name
        self.mode = mode
        self.with_sectorgate = with_sectorgate
        self.device_args = device_args
        self.volumes = volumes
        self.description = description

    def images(self):
        return [image for image in IMAGES if self.with_sectorgate or image != "sectorgate.efi"]

    def commands(self):
        commands = list(SCANS)
        for image in self.images():
            commands += harness.start_image(image, bootargs=self.mode if image == "client.efi" else None)
        return commands


def usb_cd_args(image):
    return ["-device", "usb-ehci,id=ehci",
            "-drive", f"if=none,id=usb-cd,format=raw,media=cdrom,readonly=on,file={image}",
            "-device", "usb-bot,bus=ehci.0,id=bot", "-device", "scsi-cd,bus=bot.0,drive=usb-cd"]


def make_machines(work):
    """Writes the files, makes the media and says what each machine holds."""
    virtio = media.Volume("virtio-ext4", "virtio disk, ext4 on the whole disk", "ext4", 512, 0, 0,
                          media.volume_files("virtio-ext4", stream=True))
    virtio.image = media.make_ext4(work, virtio, 64)
    nvme = media.Volume("nvme-4k-ext4", "NVMe disk with 4096-byte sectors, ext4 with 1 KiB blocks", "ext4",
                        4096, 0, 0, media.volume_files("nvme-4k-ext4"), sub_block_reads=True)
    nvme.image = media.make_ext4(work, nvme, 16, block_size=1024)
    ahci = media.Volume("ahci-part-ext4", f"AHCI disk, ext4 in a partition at LBA {media.PARTITION_START}",
                        "ext4", 512, 1, 0, media.volume_files("ahci-part-ext4"))
    ahci.image = media.make_partitioned_disk(work, ahci.name, media.make_ext4(work, ahci, 16))
    usb = media.Volume("usb-iso9660", "removable USB disk on EHCI, ISO 9660", "iso9660", 512, 0, 1,
                       media.volume_files("usb-iso9660"))
    usb.image = media.make_iso(work, usb, el_torito=False)
    disks = [virtio, nvme, ahci, usb]
    # The boot disk is virtio 0 (the first PCI slot left); the extra virtio
    # disk is pinned further up so that it never takes that number.
    disk_args = [
        "-drive", f"if=none,id=virtio-ext4,format=raw,file={virtio.image}",
        "-device", "virtio-blk-pci,drive=virtio-ext4,addr=0x10",
        "-drive", f"if=none,id=nvme,format=raw,file={nvme.image}",
        "-device", "nvme,drive=nvme,serial=fwtest-nvme,logical_block_size=4096,physical_block_size=4096",
        "-device", "ahci,id=ahci",
        "-drive", f"if=none,id=ahci-disk,format=raw,file={ahci.image}",
        "-device", "ide-hd,drive=ahci-disk,bus=ahci.0",
        "-device", "usb-ehci,id=ehci",
        "-drive", f"if=none,id=usb-disk,format=raw,file={usb.image}",
        "-device", "usb-storage,bus=ehci.0,drive=usb-disk,removable=on",
    ]

    bootable = media.Volume("usb-cd-eltorito", "USB CD, ISO 9660 with an El Torito boot record", "iso9660",
                            2048, 0, 1, media.disc_files("usb-cd-eltorito", el_torito=True))
    bootable.image = media.make_iso(work, bootable, el_torito=True)
    plain = media.Volume("usb-cd-plain", "USB CD, plain ISO 9660", "iso9660", 2048, 0, 1,
                         media.disc_files("usb-cd-plain", el_torito=False))
    plain.image = media.make_iso(work, plain, el_torito=False)

    return [
        Machine("control", "control", False, disk_args, [],
                "the same four disks without sectorgate"),
        Machine("disks", "disks", True, disk_args, disks, "virtio, NVMe, AHCI and USB disks"),
        Machine("eltorito", "eltorito", True, usb_cd_args(bootable.image), [bootable],
                "USB CD with an El Torito disc, Disk Info installed"),
        Machine("plain-cd", "plain-cd", True, usb_cd_args(plain.image), [],
                "USB CD with a plain ISO 9660 disc, Disk Info installed"),
    ]


class ClientRun:
    """What the client application printed on one machine."""

    def __init__(self, lines, timed_out, elapsed):
        self.checks = harness.CheckLines("client")
        self.timed_out = timed_out
        self.elapsed = elapsed
        self.volumes = {}
        self.files = {}
        self.stats = {}
        self.measures = {}
        self.other = []
        for line in lines:
            line = line.rstrip()
            if self.checks.feed(line):
                continue
            match = VOLUME_LINE.match(line)
            if match:
                number, driver, *numbers = match.groups()
                self.volumes[int(number)] = dict(zip(
                    ("driver", "block_size", "blocks", "io_align", "partition", "removable"),
                    [driver] + [int(n) for n in numbers]))
                continue
            match = FILE_LINE.match(line)
            if match:
                volume, read_pass, path, size, crc = match.groups()
                self.files.setdefault((int(volume), int(read_pass)), {})[path] = (int(size), int(crc, 16))
                continue
            match = PASS_STATS_LINE.match(line)
            if match:
                self.stats[(int(match.group(1)), int(match.group(2)))] = {
                    key: int(value) for key, value in pairs(match.group(3)).items()}
                continue
            match = MEASURE_LINE.match(line)
            if match:
                self.measures[match.group(1)] = pairs(match.group(2))

    def volume_holding(self, volume):
        """The number under which the application read this volume, found by
        its volume-id file; None when it was not read."""
        wanted = volume.expected()["/volume-id"]
        for (number, read_pass), files in self.files.items():
            if read_pass == 1 and files.get("/volume-id") == wanted:
                return number
        return None


def compare_files(label, expected, found):
    problems = []
    for path in sorted(set(expected) | set(found)):
        if path not in found:
            problems.append(f"{label}: {path} was not read")
        elif path not in expected:
            problems.append(f"{label}: {path} was read but the host never wrote it")
        elif found[path] != expected[path]:
            (size, crc), (want_size, want_crc) = found[path], expected[path]
            problems.append(f"{label}: {path} read as {size} bytes with CRC-32 {crc:#010x}, "
                            f"written as {want_size} bytes with CRC-32 {want_crc:#010x}")
    return problems


def judge(machine, run):
    problems = [f"{machine.name}: {problem}" for problem in run.checks.problems()]
    if run.timed_out:
        problems.append(f"{machine.name}: QEMU did not finish in time and was killed")
    missing = [image for image in machine.images() if image not in run.checks.started]
    if missing:
        problems.append(f"{machine.name}: U-Boot did not start {', '.join(missing)}")
    matched = set()
    for volume in machine.volumes:
        number = run.volume_holding(volume)
        if number is None:
            problems.append(f"{machine.name}: no volume {volume.name} ({volume.bus}) was read")
            continue
        matched.add(number)
        label = f"{machine.name}: volume {volume.name}"
        reported = run.volumes.get(number, {})
        wanted = {"driver": volume.driver, "block_size": volume.block_size,
                  "partition": volume.partition, "removable": volume.removable}
        seen = {key: reported.get(key) for key in wanted}
        if seen != wanted:
            problems.append(f"{label}: found on {seen}, expected {wanted}")
        for read_pass in (1, 2):
            problems += compare_files(f"{label} pass {read_pass}", volume.expected(),
                                      run.files.get((number, read_pass), {}))
            stats = run.stats.get((number, read_pass), {})
            if volume.sub_block_reads and stats.get("partial-block-calls", 0) == 0:
                problems.append(f"{label} pass {read_pass}: no ReadDisk started or ended inside a sector")
    for number in sorted(set(run.volumes) - matched):
        problems.append(f"{machine.name}: volume {number} ({run.volumes[number]}) is none that the host made")
    if machine.mode == "disks":
        absent = [name for name in MEASURES if name not in run.measures]
        if absent:
            problems.append(f"{machine.name}: no timing for {', '.join(absent)}")
    return problems


def package_version(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    return result.stdout.strip() or "unknown"


def fetch_client_drivers():
    """The cache directory with the drivers and the refind version, or raises."""
    result = subprocess.run(["bash", FETCH_SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{FETCH_SCRIPT} failed:\n{result.stdout}")
    cache = result.stdout.strip().splitlines()[-1]
    with open(os.path.join(cache, "refind-version")) as f:
        return cache, f.read().strip()


def readable_report(machines, runs, refind_version, cache):
    """A few lines for people: who read what through sectorgate, and the figures."""
    lines = [f"  client drivers: {', '.join(CLIENT_DRIVERS.values())} of Debian's refind {refind_version} "
             f"(unpacked, not installed, in {cache})",
             f"  firmware: u-boot-qemu {package_version('u-boot-qemu')} under "
             f"qemu-system-x86 {package_version('qemu-system-x86')}"]
    for machine in machines:
        run = runs.get(machine.name)
        if run is None:
            continue
        checks = f"{run.checks.passed()} of {len(run.checks.checks)} checks passed"
        if machine.mode == "control":
            lines.append(f"  {machine.name}: {machine.description}: {len(run.volumes)} volumes from the client "
                         f"drivers ({checks})")
        elif machine.mode == "plain-cd":
            verdict = [name for ok, name in run.checks.checks if "sectorgate's Supported" in name]
            lines.append(f"  {machine.name}: {machine.description}: {len(run.volumes)} volumes; "
                         f"{verdict[0] if verdict else 'no verdict of the gate'} ({checks})")
        else:
            lines.append(f"  {machine.name}: {machine.description} ({checks})")
        for volume in machine.volumes:
            number = run.volume_holding(volume)
            if number is None:
                continue
            stats = run.stats.get((number, 1), {})
            files = sorted(run.files.get((number, 1), {}))
            lines.append(f"    {CLIENT_DRIVERS.get(volume.driver, volume.driver)} read {volume.name} "
                         f"({volume.bus}): {stats.get('files', 0)} files, {stats.get('file-bytes', 0)} bytes, "
                         f"through {stats.get('readdisk-calls', 0)} ReadDisk calls moving "
                         f"{stats.get('readdisk-bytes', 0)} bytes in {stats.get('device-requests', 0)} device "
                         f"requests ({stats.get('partial-block-calls', 0)} starting or ending inside a sector); "
                         f"read again after a reconnect")
            lines.append(f"      {' '.join(files)}")
    disks = runs.get("disks")
    if disks is not None and all(name in disks.measures for name in MEASURES):
        m = disks.measures
        blocks = m["readblocks"]["device-requests"]
        lines += [
            "  in U-Boot, 32 MiB in 128 KiB requests on the virtio disk (IoAlign 512), medians of 5 alternating rounds:",
            f"    ReadDisk, buffer on IoAlign:  {m['readdisk-aligned']['vs-readblocks']} x ReadBlocks "
            f"({m['readdisk-aligned']['device-requests']} device requests, ReadBlocks {blocks})",
            f"    ReadDisk, buffer 64-aligned:  {m['readdisk-64-aligned']['vs-readblocks']} x ReadBlocks "
            f"({m['readdisk-64-aligned']['device-requests']} device requests, ReadBlocks {blocks})",
            f"    sectorgate's own share of ext4_x64.efi reading stream.bin (32 MiB): "
            f"{m['sectorgate-share-of-client-read']['percent']} % "
            f"({m['client-read']['readdisk-calls']} ReadDisk calls, "
            f"{m['client-read']['device-requests']} device requests)",
        ]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", required=True, help="directory with sectorgate.efi, enable_sse.efi, client.efi")
    parser.add_argument("--work", help="scratch directory (kept); a temporary one by default")
    parser.add_argument("--timeout", type=float, default=90.0, help="seconds before one machine's QEMU is killed")
    parser.add_argument("--transcript-dir", help="where to write each machine's serial transcript")
    parser.add_argument("--quiet", action="store_true", help="print only the report, not the check lines")
    args = parser.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="client-test-")
    os.makedirs(work, exist_ok=True)
    if args.transcript_dir:
        os.makedirs(args.transcript_dir, exist_ok=True)
    started = time.monotonic()
    problems = []
    runs = {}
    machines = []
    refind_version, cache = "unknown", "nowhere"
    try:
        cache, refind_version = fetch_client_drivers()
        machines = make_machines(work)
        drivers = [os.path.join(cache, name) for name in CLIENT_DRIVERS.values()]
        for machine in machines:
            boot_disk = harness.make_boot_disk(
                work, machine.name, [os.path.join(args.images, image) for image in machine.images()] + drivers,
                machine.commands())
            transcript = (os.path.join(args.transcript_dir, f"client-{machine.name}.txt")
                          if args.transcript_dir else None)
            machine_started = time.monotonic()
            lines, timed_out = harness.run_qemu(boot_disk, machine.device_args, args.timeout, transcript)
            run = ClientRun(lines, timed_out, time.monotonic() - machine_started)
            runs[machine.name] = run
            machine_problems = judge(machine, run)
            problems += machine_problems
            if not args.quiet:
                print(f"--- {machine.name}: {machine.description}")
                for line in run.checks.lines:
                    print(line)
            if machine_problems and not transcript:
                print(f"--- end of the {machine.name} machine's serial transcript ---")
                for line in harness.tail_of(lines):
                    print(line)
    except (RuntimeError, subprocess.CalledProcessError, OSError) as error:
        problems.append(f"could not set up the test: {error}")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    for line in readable_report(machines, runs, refind_version, cache):
        print(line)
    timings = ", ".join(f"{name} {run.elapsed:.1f} s" for name, run in runs.items())
    print(f"  U-Boot under QEMU: {timings}; {time.monotonic() - started:.1f} s in all"
          + (f"; serial transcripts in {args.transcript_dir}" if args.transcript_dir else ""))
    for problem in problems:
        print(f"problem: {problem}")
    print("real-client firmware test: " + ("PASS" if not problems else "FAIL"))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
