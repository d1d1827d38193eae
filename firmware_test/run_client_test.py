#!/usr/bin/env python3
"""File-system drivers that nobody here wrote read real volumes through
sectorgate in U-Boot under QEMU, and the host checks every byte they read.

The clients are the ext4, ISO 9660 and btrfs drivers of Debian's refind
package, built for the processor under test (scripts/fetch-client-drivers.sh
unpacks them into a cache). The host writes files, makes disks of them
(mke2fs -d, mkfs.btrfs --rootdir, xorriso, sfdisk) and boots four machines
of that processor; in each, U-Boot runs sectorgate.efi (except on the
control machine), on x64 enable_sse.efi, and our client application
(client/), which loads the drivers, connects every controller, reads every
file of every volume they produce, disconnects, reconnects and reads again,
and prints each file's path, size and CRC-32. The host compares them with
what it wrote.

  control   the disks of the next machine, without sectorgate: no volume
  disks     every bus that processor's U-Boot gives Block I/O for (disk_set):
            ext4 on a virtio-blk-pci disk (whole disk), ext4 in a partition at
            LBA 63 of an AHCI disk, ISO 9660 on a removable USB disk (EHCI),
            btrfs, and per processor NVMe with 512- or 4096-byte sectors (ext4
            with 1 KiB blocks on the latter, so that the driver's reads start
            and end inside sectors; on AArch64 both, as two namespaces of one
            controller) and on AArch64 an MMIO virtio disk; then the
            in-firmware timings
  eltorito  a USB CD (usb-bot + scsi-cd, 2048-byte blocks) holding an El
            Torito disc: with Disk Info on the drive the gate must let it in
  plain-cd  the same drive holding a plain ISO 9660 disc: the gate refuses it

Buses left out, because U-Boot 2023.01 makes no Block I/O handle for them
(tried): a CD-ROM on AHCI or on the IDE controller (with the AHCI one, its
SATA scan also takes over half a minute), and anything on xHCI (it finds no
working USB controller there); on IA32 an NVMe disk with 4096-byte sectors
(U-Boot hangs before its boot script runs). U-Boot leaves the
host controller out of a USB device's path, so a second USB storage device
gets the first one's path and no handle: each USB CD has a machine of its own.
U-Boot also refuses a disk for a second NVMe controller ("Adding disk for
nvme#1.blk#1 failed", EFI_ALREADY_STARTED), while a second namespace of one
controller gets its own handle.

Exit status 0 only when every check of every machine passed, each expected
volume was read whole and right, twice, and nothing else appeared.
"""

import os
import time
from dataclasses import dataclass

import client_media as media
import console_lines as lines_of
import uboot_harness as harness

HERE = os.path.dirname(os.path.abspath(__file__))
FETCH_SCRIPT = os.path.join(HERE, "..", "scripts", "fetch-client-drivers.sh")
# The client drivers by the names that the application prints.
CLIENT_DRIVERS = ("ext4", "iso9660", "btrfs")
# The package that holds each processor's QEMU, for the report.
QEMU_PACKAGES = {"x64": "qemu-system-x86", "aa64": "qemu-system-arm", "ia32": "qemu-system-x86"}
# U-Boot makes Block I/O handles only for devices it has probed: every
# machine brings up every bus before the images run.
SCANS = ["virtio scan", "nvme scan", "scsi scan", "usb start"]
MEASURES = ("readblocks", "readdisk-aligned", "readdisk-64-aligned", "client-read",
            "sectorgate-share-of-client-read")


def driver_file(driver, arch):
    """Debian's refind names each driver after its processor: ext4_aa64.efi."""
    return f"{driver}_{arch}.efi"


@dataclass
class Machine:
    """One QEMU machine; its name is also the client application's mode."""
    name: str
    arch: str
    with_sectorgate: bool
    device_args: list  # QEMU's devices besides the boot disk
    volumes: list  # what the client drivers must read there
    description: str

    def images(self):
        images = ["sectorgate.efi"] if self.with_sectorgate else []
        # x64 U-Boot leaves SSE off, and refind's x64 drivers use it.
        if self.arch == "x64":
            images.append("enable_sse.efi")
        return images + ["client.efi"]

    def commands(self):
        commands = list(SCANS)
        for image in self.images():
            commands += harness.start_image(image, bootargs=self.name if image == "client.efi" else None,
                                            arch=self.arch)
        return commands


def drive(volume):
    return ["-drive", f"if=none,id={volume.name},format=raw,file={volume.image}"]


def virtio_pci_args(volume, slot):
    # Pinned to a slot well above the boot disk's, which must stay virtio 0.
    return drive(volume) + ["-device", f"virtio-blk-pci,drive={volume.name},addr={slot:#x}"]


def virtio_mmio_args(volume):
    return drive(volume) + ["-device", f"virtio-blk-device,drive={volume.name}"]


def nvme_args(volume):
    size = volume.block_size
    return drive(volume) + ["-device", f"nvme,drive={volume.name},serial={volume.name[:20]},"
                                       f"logical_block_size={size},physical_block_size={size}"]


def nvme_namespaces_args(volumes):
    """One NVMe controller with a namespace per volume, each with its
    volume's sector size: U-Boot refuses a disk for a second controller."""
    args = ["-device", "nvme,id=nvme,serial=fwtest-nvme"]
    for nsid, volume in enumerate(volumes, start=1):
        size = volume.block_size
        args += drive(volume) + ["-device", f"nvme-ns,drive={volume.name},bus=nvme,nsid={nsid},"
                                            f"logical_block_size={size},physical_block_size={size}"]
    return args


def ahci_args(volume):
    return ["-device", "ahci,id=ahci"] + drive(volume) + ["-device", f"ide-hd,drive={volume.name},bus=ahci.0"]


def usb_disk_args(volume):
    return ["-device", "usb-ehci,id=ehci"] + drive(volume) + [
        "-device", f"usb-storage,bus=ehci.0,drive={volume.name},removable=on"]


def usb_cd_args(image):
    return ["-device", "usb-ehci,id=ehci",
            "-drive", f"if=none,id=usb-cd,format=raw,media=cdrom,readonly=on,file={image}",
            "-device", "usb-bot,bus=ehci.0,id=bot", "-device", "scsi-cd,bus=bot.0,drive=usb-cd"]


def ext4_volume(work, name, bus, block_size=512, partition=False, size_mib=16, stream=False):
    """ext4 on a medium of block_size bytes; on 4096-byte sectors with 1 KiB
    file-system blocks, so that the driver's reads start and end inside sectors."""
    sub_block = block_size > 1024
    volume = media.Volume(name=name, bus=bus, driver="ext4", files=media.volume_files(name, stream=stream),
                          block_size=block_size, partition=1 if partition else 0, sub_block_reads=sub_block)
    image = media.make_ext4(work, volume, size_mib, block_size=1024 if sub_block else None)
    volume.image = media.make_partitioned_disk(work, name, image) if partition else image
    return volume


def btrfs_volume(work, name, bus):
    volume = media.Volume(name=name, bus=bus, driver="btrfs", files=media.volume_files(name))
    volume.image = media.make_btrfs(work, volume)
    return volume


def iso_usb_volume(work, name, bus):
    volume = media.Volume(name=name, bus=bus, driver="iso9660", files=media.volume_files(name), removable=1)
    volume.image = media.make_iso(work, volume, el_torito=False)
    return volume


def disk_set(work, arch):
    """The disks machine's volumes for one processor, and the QEMU devices
    they sit on: the buses that processor's U-Boot gives Block I/O for."""
    virtio = ext4_volume(work, "virtio-ext4", "virtio-blk-pci disk, ext4 on the whole disk", size_mib=64,
                         stream=True)
    ahci = ext4_volume(work, "ahci-part-ext4", f"AHCI disk, ext4 in a partition at LBA {media.PARTITION_START}",
                       partition=True)
    usb = iso_usb_volume(work, "usb-iso9660", "removable USB disk on EHCI, ISO 9660")
    if arch == "x64":
        nvme = ext4_volume(work, "nvme-4k-ext4", "NVMe disk with 4096-byte sectors, ext4 with 1 KiB blocks",
                           block_size=4096)
        btrfs = btrfs_volume(work, "virtio-btrfs", "second virtio-blk-pci disk, btrfs")
        volumes = [virtio, nvme, ahci, usb, btrfs]
        device_args = (virtio_pci_args(virtio, 0x10) + nvme_args(nvme) + ahci_args(ahci) + usb_disk_args(usb)
                       + virtio_pci_args(btrfs, 0x11))
    elif arch == "aa64":
        nvme_4k = ext4_volume(work, "nvme-4k-ext4", "NVMe namespace with 4096-byte sectors, ext4 with 1 KiB blocks",
                              block_size=4096)
        nvme_512 = ext4_volume(work, "nvme-512-ext4", "NVMe namespace with 512-byte sectors, ext4")
        btrfs = btrfs_volume(work, "mmio-btrfs", "virtio-blk-device (MMIO) disk, btrfs")
        volumes = [virtio, nvme_4k, nvme_512, ahci, usb, btrfs]
        device_args = (virtio_pci_args(virtio, 0x10) + nvme_namespaces_args([nvme_4k, nvme_512]) + ahci_args(ahci)
                       + usb_disk_args(usb) + virtio_mmio_args(btrfs))
    else:
        btrfs = btrfs_volume(work, "nvme-512-btrfs", "NVMe disk with 512-byte sectors, btrfs")
        volumes = [virtio, btrfs, ahci, usb]
        device_args = virtio_pci_args(virtio, 0x10) + nvme_args(btrfs) + ahci_args(ahci) + usb_disk_args(usb)
    return volumes, device_args


def make_machines(work, arch="x64"):
    """Writes the files, makes the media and says what each machine holds."""
    disks, disk_args = disk_set(work, arch)

    bootable = media.Volume(name="usb-cd-eltorito", bus="USB CD, ISO 9660 with an El Torito boot record",
                            driver="iso9660", files=media.disc_files("usb-cd-eltorito", el_torito=True),
                            block_size=2048, removable=1)
    bootable.image = media.make_iso(work, bootable, el_torito=True)
    plain = media.Volume(name="usb-cd-plain", bus="USB CD, plain ISO 9660", driver="iso9660",
                         files=media.disc_files("usb-cd-plain", el_torito=False), block_size=2048, removable=1)
    plain.image = media.make_iso(work, plain, el_torito=False)

    return [
        Machine(name="control", arch=arch, with_sectorgate=False, device_args=disk_args, volumes=[],
                description=f"the same {len(disks)} disks without sectorgate"),
        Machine(name="disks", arch=arch, with_sectorgate=True, device_args=disk_args, volumes=disks,
                description=f"{len(disks)} disks ({', '.join(volume.name for volume in disks)})"),
        Machine(name="eltorito", arch=arch, with_sectorgate=True, device_args=usb_cd_args(bootable.image),
                volumes=[bootable], description="USB CD with an El Torito disc, Disk Info installed"),
        Machine(name="plain-cd", arch=arch, with_sectorgate=True, device_args=usb_cd_args(plain.image),
                volumes=[], description="USB CD with a plain ISO 9660 disc, Disk Info installed"),
    ]


class ClientRun:
    """What the client application printed on one machine."""

    def __init__(self, qemu_run):
        self.checks = lines_of.CheckLines("client")
        self.timed_out = qemu_run.timed_out
        self.elapsed = qemu_run.elapsed
        self.volumes = {}
        self.files = {}
        self.stats = {}
        self.measures = {}
        self.other = []
        for line in qemu_run.lines:
            line = line.rstrip()
            if self.checks.feed(line):
                continue
            match = lines_of.VOLUME.match(line)
            if match:
                number, driver, *numbers = match.groups()
                self.volumes[int(number)] = dict(zip(lines_of.VOLUME_FIELDS, [driver] + [int(n) for n in numbers]))
                continue
            match = lines_of.FILE.match(line)
            if match:
                volume, read_pass, path, size, crc = match.groups()
                self.files.setdefault((int(volume), int(read_pass)), {})[path] = (int(size), int(crc, 16))
                continue
            match = lines_of.PASS_STATS.match(line)
            if match:
                self.stats[(int(match.group(1)), int(match.group(2)))] = {
                    key: int(value) for key, value in lines_of.pairs(match.group(3)).items()}
                continue
            match = lines_of.MEASURE.match(line)
            if match:
                self.measures[match.group(1)] = lines_of.pairs(match.group(2))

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
    if machine.name == "disks":
        absent = [name for name in MEASURES if name not in run.measures]
        if absent:
            problems.append(f"{machine.name}: no timing for {', '.join(absent)}")
    return problems


def package_version(package):
    return harness.run_command(["dpkg-query", "-W", "-f=${Version}", package], check=False).stdout.strip() \
        or "unknown"


def fetch_client_drivers(arch):
    """The cache directory with the drivers and the version of the refind
    package they came from, or raises."""
    cache = harness.run_command(["bash", FETCH_SCRIPT]).stdout.strip().splitlines()[-1]
    with open(os.path.join(cache, f"refind-version-{arch}")) as f:
        return cache, f.read().strip()


def readable_report(machines, runs, refind_version, cache, arch="x64", brief=False):
    """A few lines for people: who read what through sectorgate, and the
    figures; brief leaves out the file lists and the traffic."""
    qemu = QEMU_PACKAGES[arch]
    drivers = ", ".join(driver_file(name, arch) for name in CLIENT_DRIVERS)
    firmware = f"u-boot-qemu {package_version('u-boot-qemu')} ({harness.PLATFORMS[arch].firmware})"
    if brief:
        lines = [f"  {drivers} of Debian's refind {refind_version} in {firmware} under {qemu} {package_version(qemu)}"]
    else:
        lines = [f"  client drivers: {drivers} of Debian's refind {refind_version} "
                 f"(unpacked, not installed, in {cache})",
                 f"  firmware: {firmware} under {qemu} {package_version(qemu)}"]
    for machine in machines:
        run = runs.get(machine.name)
        if run is None:
            continue
        checks = f"{run.checks.passed()} of {len(run.checks.checks)} checks passed"
        if machine.name == "control":
            lines.append(f"  {machine.name}: {machine.description}: {len(run.volumes)} volumes from the client "
                         f"drivers ({checks})")
        elif machine.name == "plain-cd":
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
            if brief:
                lines.append(f"    {driver_file(volume.driver, arch)} read {volume.name} ({volume.bus}): "
                             f"{stats.get('files', 0)} files, {stats.get('file-bytes', 0)} bytes, and again after "
                             f"a reconnect")
                continue
            lines.append(f"    {driver_file(volume.driver, arch)} read {volume.name} "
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
        if brief:
            return lines + [
                f"  timed on the virtio disk: ReadDisk {m['readdisk-aligned']['vs-readblocks']} x ReadBlocks with "
                f"buffers on IoAlign, {m['readdisk-64-aligned']['vs-readblocks']} x off it; sectorgate's own share "
                f"of a client's read {m['sectorgate-share-of-client-read']['percent']} %"]
        lines += [
            "  in U-Boot, 32 MiB in 128 KiB requests on the virtio disk (IoAlign 512), medians of 5 alternating rounds:",
            f"    ReadDisk, buffer on IoAlign:  {m['readdisk-aligned']['vs-readblocks']} x ReadBlocks "
            f"({m['readdisk-aligned']['device-requests']} device requests, ReadBlocks {blocks})",
            f"    ReadDisk, buffer 64-aligned:  {m['readdisk-64-aligned']['vs-readblocks']} x ReadBlocks "
            f"({m['readdisk-64-aligned']['device-requests']} device requests, ReadBlocks {blocks})",
            f"    sectorgate's own share of {driver_file('ext4', arch)} reading stream.bin (32 MiB): "
            f"{m['sectorgate-share-of-client-read']['percent']} % "
            f"({m['client-read']['readdisk-calls']} ReadDisk calls, "
            f"{m['client-read']['device-requests']} device requests)",
        ]
    return lines


def main():
    parser = harness.application_arguments(__doc__.splitlines()[0],
                                           "sectorgate.efi, client.efi (and on x64 enable_sse.efi)", timeout=90.0)
    parser.add_argument("--transcript-dir", help="where to write each machine's serial transcript")
    args = parser.parse_args()

    if args.transcript_dir:
        os.makedirs(args.transcript_dir, exist_ok=True)
    started = time.monotonic()
    problems = []
    runs = {}
    platform = harness.PLATFORMS[args.arch]
    with harness.work_directory(args.work, "client-test-") as work:
        cache, refind_version = fetch_client_drivers(args.arch)
        drivers = [os.path.join(cache, driver_file(name, args.arch)) for name in CLIENT_DRIVERS]
        # Every image any machine starts, before minutes go into the media.
        harness.require_files([os.path.join(args.images, image)
                               for image in ("sectorgate.efi", "client.efi")] + drivers)
        machines = make_machines(work, args.arch)
        for machine in machines:
            boot_disk = harness.make_boot_disk(
                work, machine.name, [os.path.join(args.images, image) for image in machine.images()] + drivers,
                machine.commands(), arch=args.arch)
            transcript = (os.path.join(args.transcript_dir, f"client-{machine.name}.txt")
                          if args.transcript_dir else None)
            qemu_run = harness.run_qemu(platform.boot_disk_command(boot_disk, machine.device_args), args.timeout,
                                        transcript)
            run = ClientRun(qemu_run)
            runs[machine.name] = run
            machine_problems = judge(machine, run)
            problems += machine_problems
            if not (args.quiet or args.brief):
                print(f"--- {machine.name}: {machine.description}")
                for line in run.checks.lines:
                    print(line)
            if machine_problems and not transcript:
                print(f"--- end of the {machine.name} machine's serial transcript ---")
                for line in harness.tail_of(qemu_run.lines):
                    print(line)

    for line in readable_report(machines, runs, refind_version, cache, args.arch, args.brief):
        print(line)
    timings = ", ".join(f"{name} {run.elapsed:.1f} s" for name, run in runs.items())
    print(f"  U-Boot under QEMU: {timings}; {time.monotonic() - started:.1f} s in all"
          + (f"; serial transcripts in {args.transcript_dir}" if args.transcript_dir else ""))
    return harness.conclude(problems, "real-client firmware test")


if __name__ == "__main__":
    harness.run_main(main)
