#!/usr/bin/env python3
"""A boot manager on U-Boot loads sectorgate and boots a Linux kernel from
volumes that only file-system drivers nobody here wrote can read.

What a user does, with the files of the install tree (cmake --install):
U-Boot (Debian's u-boot-qemu) runs u-boot/boot.scr (boot.cmd beside this
file, made with mkimage), which starts Debian's refind from a FAT
partition; refind loads the drivers of its drivers_<arch> folder
(sectorgate, then refind's own btrfs and ISO 9660 drivers), connects them,
names the volumes it finds and boots the entry its default_selection
names. Two
volumes hold the kernel of Debian's linux-image package and a
boot/refind_linux.conf whose command line carries a marker that the test
draws afresh for that volume:

  btrfs      a GPT partition on an NVMe disk
  iso9660    an ISO 9660 disc in a USB CD drive (usb-bot + scsi-cd on EHCI)

Runs, each a machine of its own with both volumes:

  btrfs      default_selection names the btrfs volume
  iso9660    default_selection names the ISO 9660 volume
  preload    boot.scr starts sectorgate itself before refind, and refind's
             folder holds only the file-system drivers (the order in that
             folder no longer matters); boots the btrfs volume
  control    no sectorgate: refind.log lists neither volume, no kernel runs
  late       sectorgate written after the file-system drivers into the
             folder: U-Boot offers each controller to the drivers once, in
             load order, so no volume appears
  no-folder  boot.scr starts all three drivers and refind has no drivers
             folder: refind connects controllers only after loading a
             driver of its own, and U-Boot has no command that connects, so
             no volume appears

A boot run passes when the kernel prints its version line and a command line
carrying the chosen volume's marker (the other volume's marker appears
nowhere), and refind.log, read back from the FAT partition, names both
volumes and the entry it launched. On x86-64, enable_sse.efi runs before
refind (refind and its drivers use SSE, which U-Boot leaves off); the kernel
stops early in U-Boot's x86 environment, so QEMU is ended once the command
line is seen. On AArch64 the kernel runs to "VFS: Unable to mount root fs"
and, with panic=-1 and -no-reboot, QEMU exits.
"""

import argparse
import os
import random
import re
import shutil
import sys
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import uboot_harness as harness  # noqa: E402  (firmware_test/, beside this folder)

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
FETCH_SCRIPT = os.path.join(ROOT, "scripts", "fetch-boot-packages.sh")

BOOT_PARTITION_MIB = 16

BTRFS_LABEL = "BTRFS_ON_NVME"
ISO_LABEL = "ISO9660_ON_USB_CD"


@dataclass(frozen=True)
class Processor:
    """A processor the boot test runs on, on top of its U-Boot platform."""
    platform: harness.Platform
    console: str  # kernel options that put its messages on the serial port
    # "exit": the kernel panics and QEMU exits by itself; "command-line":
    # QEMU is ended once the kernel has printed its command line.
    finish: str
    memory_mib: int = 512  # the kernels want more than the probe

    @property
    def name(self):
        return self.platform.arch


PROCESSORS = {
    "x64": Processor(platform=harness.PLATFORMS["x64"], console="earlyprintk=ttyS0 console=ttyS0 panic=-1",
                     finish="command-line"),
    "aa64": Processor(platform=harness.PLATFORMS["aa64"], console="console=ttyAMA0 panic=-1", finish="exit"),
}


@dataclass(frozen=True)
class Run:
    """One machine: what goes into refind's drivers folder and boot.env, and
    which volume's entry refind must boot (None: nothing may boot)."""
    name: str
    boots: str  # "btrfs", "iso9660" or None
    folder: list  # driver roles in the order they are written
    preloaded: list  # driver roles boot.scr starts before refind
    description: str


RUNS = {run.name: run for run in (
    Run(name="btrfs", boots="btrfs", folder=["sectorgate", "btrfs", "iso9660"], preloaded=[],
        description="refind boots the btrfs volume on NVMe"),
    Run(name="iso9660", boots="iso9660", folder=["sectorgate", "btrfs", "iso9660"], preloaded=[],
        description="refind boots the ISO 9660 volume on a USB CD"),
    Run(name="preload", boots="btrfs", folder=["iso9660", "btrfs"], preloaded=["sectorgate"],
        description="boot.scr starts sectorgate, refind boots the btrfs volume"),
    Run(name="control", boots=None, folder=["btrfs", "iso9660"], preloaded=[],
        description="no sectorgate: no volume, no kernel"),
    Run(name="late", boots=None, folder=["btrfs", "iso9660", "sectorgate"], preloaded=[],
        description="sectorgate loaded after the file-system drivers: no volume, no kernel"),
    Run(name="no-folder", boots=None, folder=[], preloaded=["sectorgate", "btrfs", "iso9660"],
        description="boot.scr starts every driver, refind has no drivers folder: nothing connects them"),
)}


def driver_name(role, arch):
    """sectorgate.efi, or the file name refind gives its drivers: btrfs_x64.efi ..."""
    return "sectorgate.efi" if role == "sectorgate" else f"{role}_{arch}.efi"


@dataclass(frozen=True)
class Packages:
    """refind and the kernel for one processor."""
    refind_dir: str
    refind_version: str
    kernel: str
    kernel_package: str
    kernel_version: str

    @property
    def kernel_release(self):
        """vmlinuz-6.1.0-58-amd64 -> 6.1.0-58-amd64, what the kernel calls itself"""
        return os.path.basename(self.kernel)[len("vmlinuz-"):]


def fetch_packages(debian_arch):
    """From scripts/fetch-boot-packages.sh, which prints one line of them last."""
    output = harness.run_command(["bash", FETCH_SCRIPT, debian_arch]).stdout
    fields = output.strip().splitlines()[-1].split() if output.strip() else []
    if len(fields) != 6 or fields[0] != debian_arch:
        raise harness.SetupError(f"{FETCH_SCRIPT} printed no line for {debian_arch}")
    _, refind_dir, refind_version, kernel, kernel_package, kernel_version = fields
    return Packages(refind_dir=refind_dir, refind_version=refind_version, kernel=kernel,
                    kernel_package=kernel_package, kernel_version=kernel_version)


def write_volume_tree(root, kernel, options):
    os.makedirs(os.path.join(root, "boot"))
    target = os.path.join(root, "boot", os.path.basename(kernel))
    try:
        os.link(kernel, target)  # the tree only feeds mkfs.btrfs and xorriso
    except OSError:
        shutil.copy(kernel, target)
    with open(os.path.join(root, "boot", "refind_linux.conf"), "w") as f:
        f.write(f'"Serial console" "{options}"\n')


def make_btrfs_disk(work, tree):
    """btrfs (mkfs.btrfs --rootdir) in a GPT partition of a disk image."""
    image = os.path.join(work, "btrfs.img")
    with open(image, "wb") as f:
        f.truncate(16 << 20)  # mkfs.btrfs grows it to what the files need
    harness.run_command(["mkfs.btrfs", "-q", "-L", BTRFS_LABEL, "--rootdir", tree, image])
    size = os.path.getsize(image)
    with open(image, "r+b") as f:
        f.truncate((size + (1 << 20) - 1) // (1 << 20) * (1 << 20))
    return harness.partitioned_disk(os.path.join(work, "nvme.img"), image, "linux", table="gpt")


def make_iso(work, tree):
    image = os.path.join(work, "cd.iso")
    harness.run_command(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", ISO_LABEL, "-o", image, tree])
    return image


def refind_conf(processor, run):
    """The lines that matter: no graphics, a short timeout, a log, every kind
    of volume, the entry to boot, and refind's own images kept off the menu
    (else, with no volume, it starts itself again and again)."""
    own = [f"refind_{processor.name}.efi"] + (["enable_sse.efi"] if processor.name == "x64" else [])
    label = {"btrfs": BTRFS_LABEL, "iso9660": ISO_LABEL, None: BTRFS_LABEL}[run.boots]
    return "\n".join([
        "textonly",
        "timeout 1",
        "log_level 1",
        "scanfor internal,external,optical",
        f"dont_scan_files {','.join(own)}",
        f"default_selection {label}",
    ]) + "\n"


def make_boot_disk(work, processor, run, packages, install):
    """The FAT partition that U-Boot boots from, as a user would set it up
    from the install tree (cmake --install): boot.scr and boot.env, refind
    with refind.conf, drivers_<arch>/ written in the run's order, and the
    drivers that boot.scr starts itself in uboot-drivers/."""
    arch = processor.name
    ours = os.path.join(install, f"drivers_{arch}")
    refinds = os.path.join(packages.refind_dir, f"drivers_{arch}")
    driver_file = {role: os.path.join(ours if role == "sectorgate" else refinds, driver_name(role, arch))
                   for role in ("sectorgate", "btrfs", "iso9660")}
    root_files = [os.path.join(install, "u-boot", "boot.scr"),
                  os.path.join(packages.refind_dir, f"refind_{arch}.efi")]
    before = []
    if arch == "x64":
        root_files.append(os.path.join(install, "u-boot", "enable_sse.efi"))
        before.append("enable_sse.efi")
    harness.require_files(list(driver_file.values()) + root_files)
    before += [f"uboot-drivers/{driver_name(role, arch)}" for role in run.preloaded]

    boot_env = os.path.join(work, "boot.env")
    with open(boot_env, "w") as f:
        f.write(f"boot_images={' '.join(before)}\nboot_loader=refind_{arch}.efi\n")
    conf = os.path.join(work, "refind.conf")
    with open(conf, "w") as f:
        f.write(refind_conf(processor, run))
    root_files += [boot_env, conf]

    fat = harness.make_fat(os.path.join(work, "fat.img"), BOOT_PARTITION_MIB * harness.MIB, "BOOT", root_files)
    # One file per mcopy, in order: refind loads its drivers in the order
    # of the folder's entries, which on FAT is the order they were written.
    if run.folder:
        harness.run_command(["mmd", "-i", fat, f"::/drivers_{arch}"])
    for role in run.folder:
        harness.run_command(["mcopy", "-i", fat, driver_file[role], f"::/drivers_{arch}/"])
    if run.preloaded:
        harness.run_command(["mmd", "-i", fat, "::/uboot-drivers"])
        for role in run.preloaded:
            harness.run_command(["mcopy", "-i", fat, driver_file[role], "::/uboot-drivers/"])
    return harness.partitioned_disk(os.path.join(work, "boot.img"), fat, "c")


def folder_listing(disk, arch):
    """The drivers folder as FAT lists it: the order refind loads from
    (empty when there is no folder)."""
    result = harness.run_command(["mdir", "-b", "-i", f"{disk}@@1M", f"::/drivers_{arch}"], check=False)
    return [os.path.basename(line.strip()) for line in result.stdout.splitlines() if line.strip()]


def read_refind_log(disk):
    """refind.log from the boot partition, as UTF-8 text (refind writes
    UTF-16), or None when refind wrote none. The same tools as the user
    guide's pipe (mtype | iconv)."""
    log = harness.run_command(["mtype", "-i", f"{disk}@@1M", "::/refind.log"], check=False, text=False)
    if log.returncode != 0:
        return None
    text = harness.run_command(["iconv", "-f", "UTF-16", "-t", "UTF-8"], input=log.stdout, check=False).stdout
    return text.replace("\r", "")


VERSION_LINE = re.compile(r"Linux version (\S+)")
COMMAND_LINE = re.compile(r"(?:Kernel c|C)ommand line: (.*)$", re.MULTILINE)
ROOT_FS_END = "VFS: Unable to mount root fs"
# refind's "About" screen: what it launches when there is nothing to boot.
NOTHING_TO_BOOT = "rEFInd - About"
REFIND_STARTED = "Booting /refind_"
MILESTONES = (("refind", REFIND_STARTED), ("version", "Linux version"), ("command line", "ommand line: "),
              ("root fs", ROOT_FS_END), ("about", NOTHING_TO_BOOT))


def run_machine(processor, boot_disk, device_args, timeout, transcript_path):
    """Runs one machine, noting when each milestone showed; ends it at
    refind's About screen, or on x86-64 once the kernel's command line is out."""
    def watch(transcript, started):
        for name, pattern in MILESTONES:
            if name not in transcript.seen and pattern in transcript.text:
                transcript.seen[name] = time.monotonic() - started
        if NOTHING_TO_BOOT in transcript.text:
            return True
        return (processor.finish == "command-line" and "command line" in transcript.seen
                and transcript.text.endswith("\n"))

    # The boot disk first, as virtio-blk-pci on both: boot.scr reads from
    # wherever U-Boot found it.
    command = processor.platform.command(["-drive", f"if=virtio,format=raw,file={boot_disk}"] + device_args,
                                         memory_mib=processor.memory_mib)
    return harness.run_qemu(command, timeout, transcript_path, watch=watch)


def device_args(nvme_disk, iso):
    return [
        "-drive", f"if=none,id=nvme-disk,format=raw,file={nvme_disk}",
        "-device", "nvme,drive=nvme-disk,serial=boot-test-nvme",
        "-device", "usb-ehci,id=ehci",
        "-drive", f"if=none,id=usb-cd,format=raw,media=cdrom,readonly=on,file={iso}",
        "-device", "usb-bot,bus=ehci.0,id=bot", "-device", "scsi-cd,bus=bot.0,drive=usb-cd",
    ]


class RefindLog:
    """What refind.log says: the drivers it started, the volumes it named,
    the entry it launched."""

    def __init__(self, text):
        self.text = text or ""
        self.present = text is not None
        self.drivers = re.findall(r"Launching '(\S+\.efi)'\n.*Program has returned (\d+)", self.text)
        self.volumes = re.findall(r"Identified volume '([^']*)'", self.text)
        # refind got as far as looking for loaders on the volumes it found.
        self.scanned = "Scanning for boot loaders" in self.text
        launched = re.findall(r"=+Launching '([^']*)'=+", self.text)
        self.launched = launched[-1].strip() if launched else None


def judge(processor, run, packages, markers, transcript, log, listing):
    problems = []
    text = transcript.text
    expected_order = [driver_name(role, processor.name) for role in run.folder]
    if listing != expected_order:
        problems.append(f"drivers_{processor.name} lists {listing}, written as {expected_order}")
    if "refind" not in transcript.seen:
        problems.append("U-Boot did not start refind")
        return problems
    if not log.present:
        problems.append("refind wrote no refind.log")
        return problems
    started = [name for name, _ in log.drivers]
    if started != expected_order or any(code != "0" for _, code in log.drivers):
        problems.append(f"refind.log: drivers started {log.drivers}, expected {expected_order} each returning 0")
    for role in run.preloaded:
        name = driver_name(role, processor.name)
        if f"Booting /uboot-drivers\\{name}" not in text:
            problems.append(f"boot.scr did not start uboot-drivers/{name}")
    if "## Application failed" in text:
        problems.append("an image that boot.scr started failed")
    if not log.scanned:
        problems.append("refind.log shows no scan for boot loaders")
    versions = VERSION_LINE.findall(text)
    command_lines = COMMAND_LINE.findall(text)
    labels = {"btrfs": BTRFS_LABEL, "iso9660": ISO_LABEL}

    if run.boots is None:
        named = [label for label in labels.values() if label in log.text]
        if named:
            problems.append(f"refind.log names {', '.join(named)}, which it should have had no way to read")
        if versions or command_lines:
            problems.append(f"a kernel ran: {versions} {command_lines}")
        if "about" not in transcript.seen:
            problems.append("refind did not end at its About screen (nothing to boot)")
        return problems

    for label in labels.values():
        if label not in log.volumes:
            problems.append(f"refind.log does not name the volume {label} (it names {log.volumes})")
    wanted = labels[run.boots]
    if log.launched is None or not log.launched.endswith(f"from {wanted}"):
        problems.append(f"refind.log: launched {log.launched!r}, expected the entry from {wanted}")
    if packages.kernel_release not in versions:
        problems.append(f"no 'Linux version {packages.kernel_release}' line (saw {versions})")
    marker = markers[run.boots]
    if not any(marker in line.split() for line in command_lines):
        problems.append(f"no kernel command line with the marker {marker} (saw {command_lines})")
    for volume, other in markers.items():
        if volume != run.boots and other in text:
            problems.append(f"the marker of the {volume} volume ({other}) appears")
    if processor.finish == "exit":
        if ROOT_FS_END not in text:
            problems.append(f"the kernel did not run to '{ROOT_FS_END}'")
        if not transcript.exited:
            problems.append("QEMU did not exit by itself after the kernel's panic")
    elif transcript.timed_out:
        problems.append("no kernel command line before the time limit")
    return problems


def one_run(processor, run, packages, install, work, timeout, transcript_dir):
    rng = random.SystemRandom()
    markers = {volume: f"boottest={volume}-{rng.getrandbits(32):08x}" for volume in ("btrfs", "iso9660")}
    trees = {}
    for volume in markers:
        trees[volume] = os.path.join(work, f"{volume}-tree")
        write_volume_tree(trees[volume], packages.kernel, f"{processor.console} {markers[volume]}")
    nvme_disk = make_btrfs_disk(work, trees["btrfs"])
    iso = make_iso(work, trees["iso9660"])
    boot_disk = make_boot_disk(work, processor, run, packages, install)
    listing = folder_listing(boot_disk, processor.name)

    prefix = f"{processor.name}-{run.name}"
    transcript = run_machine(processor, boot_disk, device_args(nvme_disk, iso), timeout,
                             os.path.join(transcript_dir, f"{prefix}.txt") if transcript_dir else None)
    log_text = read_refind_log(boot_disk)
    if transcript_dir and log_text is not None:
        with open(os.path.join(transcript_dir, f"{prefix}-refind.log"), "w") as f:
            f.write(log_text)
    log = RefindLog(log_text)
    problems = judge(processor, run, packages, markers, transcript, log, listing)
    return transcript, log, markers, problems


def describe(processor, run, transcript, log, markers):
    seen = ", ".join(f"{name} at {at:.1f} s" for name, at in sorted(transcript.seen.items(), key=lambda i: i[1]))
    how = ("QEMU exited by itself" if transcript.exited else
           "time limit reached, QEMU killed" if transcript.timed_out else
           f"QEMU ended by the test at {transcript.killed_at:.1f} s")
    lines = [f"  {processor.name} {run.name}: {run.description}",
             f"    {seen or 'refind never started'}; {how}; {transcript.elapsed:.1f} s",
             f"    refind.log: drivers {' '.join(name for name, _ in log.drivers) or 'none'}; "
             f"volumes {log.volumes}; launched {log.launched!r}"]
    versions = VERSION_LINE.findall(transcript.text)
    for line in COMMAND_LINE.findall(transcript.text):
        lines.append(f"    kernel {versions[0] if versions else '?'}: command line: {line.strip()}")
    if run.boots:
        lines.append(f"    marker of the chosen volume: {markers[run.boots]}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", required=True, choices=sorted(PROCESSORS))
    parser.add_argument("--run", action="append", choices=list(RUNS),
                        help="which run (repeatable); every run by default")
    parser.add_argument("--install", required=True,
                        help="the tree that cmake --install made: drivers_<arch>/sectorgate.efi, u-boot/boot.scr")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds before one machine's QEMU is killed")
    parser.add_argument("--transcript-dir", help="where to write each machine's serial transcript and refind.log")
    parser.add_argument("--work", help="scratch directory (kept); a temporary one by default")
    args = parser.parse_args()

    processor = PROCESSORS[args.arch]
    runs = [RUNS[name] for name in (args.run or list(RUNS))]
    if args.transcript_dir:
        os.makedirs(args.transcript_dir, exist_ok=True)
    started = time.monotonic()
    problems = []
    packages = fetch_packages(processor.platform.debian)
    print(f"  refind {packages.refind_version} ({packages.refind_dir}); kernel "
          f"{packages.kernel_package} {packages.kernel_version} ({os.path.getsize(packages.kernel)} bytes)")
    for run in runs:
        kept = args.work and os.path.join(args.work, f"{processor.name}-{run.name}")
        if kept:
            shutil.rmtree(kept, ignore_errors=True)
        with harness.work_directory(kept, f"boot-test-{processor.name}-{run.name}-") as work:
            transcript, log, markers, run_problems = one_run(
                processor, run, packages, args.install, work, args.timeout, args.transcript_dir)
        for line in describe(processor, run, transcript, log, markers):
            print(line)
        problems += [f"{processor.name} {run.name}: {problem}" for problem in run_problems]
        if run_problems and not args.transcript_dir:
            print("    --- the end of its serial transcript ---")
            for line in transcript.text.splitlines()[-30:]:
                print("    | " + line)

    print(f"  {time.monotonic() - started:.1f} s in all"
          + (f"; transcripts and refind.log in {args.transcript_dir}" if args.transcript_dir else ""))
    return harness.conclude(problems, f"boot test {processor.name} ({', '.join(run.name for run in runs)})")


if __name__ == "__main__":
    harness.run_main(main)
