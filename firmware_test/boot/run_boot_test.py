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
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
FETCH_SCRIPT = os.path.join(ROOT, "scripts", "fetch-boot-packages.sh")

SECTOR = 512
PARTITION_START = 2048  # sectors: 1 MiB, as partitioning tools align
BOOT_PARTITION_MIB = 16

BTRFS_LABEL = "BTRFS_ON_NVME"
ISO_LABEL = "ISO9660_ON_USB_CD"


class Processor:
    def __init__(self, name, debian, qemu, console, finish):
        self.name = name  # UEFI short name: x64, aa64
        self.debian = debian  # Debian architecture
        self.qemu = qemu
        self.console = console  # kernel options that put its messages on the serial port
        # "exit": the kernel panics and QEMU exits by itself; "command-line":
        # QEMU is ended once the kernel has printed its command line.
        self.finish = finish


PROCESSORS = {
    "x64": Processor("x64", "amd64",
                     ["qemu-system-x86_64", "-bios", "/usr/lib/u-boot/qemu-x86_64/u-boot.rom", "-m", "512"],
                     "earlyprintk=ttyS0 console=ttyS0 panic=-1", "command-line"),
    "aa64": Processor("aa64", "arm64",
                      ["qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a57", "-m", "512",
                       "-bios", "/usr/lib/u-boot/qemu_arm64/u-boot.bin"],
                      "console=ttyAMA0 panic=-1", "exit"),
}


class Run:
    """One machine: what goes into refind's drivers folder and boot.env, and
    which volume's entry refind must boot (None: nothing may boot)."""

    def __init__(self, name, boots, folder, preloaded, description):
        self.name = name
        self.boots = boots  # "btrfs", "iso9660" or None
        self.folder = folder  # driver roles in the order they are written
        self.preloaded = preloaded  # driver roles boot.scr starts before refind
        self.description = description


RUNS = {
    "btrfs": Run("btrfs", "btrfs", ["sectorgate", "btrfs", "iso9660"], [],
                 "refind boots the btrfs volume on NVMe"),
    "iso9660": Run("iso9660", "iso9660", ["sectorgate", "btrfs", "iso9660"], [],
                   "refind boots the ISO 9660 volume on a USB CD"),
    "preload": Run("preload", "btrfs", ["iso9660", "btrfs"], ["sectorgate"],
                   "boot.scr starts sectorgate, refind boots the btrfs volume"),
    "control": Run("control", None, ["btrfs", "iso9660"], [],
                   "no sectorgate: no volume, no kernel"),
    "late": Run("late", None, ["btrfs", "iso9660", "sectorgate"], [],
                "sectorgate loaded after the file-system drivers: no volume, no kernel"),
    "no-folder": Run("no-folder", None, [], ["sectorgate", "btrfs", "iso9660"],
                     "boot.scr starts every driver, refind has no drivers folder: nothing connects them"),
}


def driver_name(role, arch):
    """sectorgate.efi, or the file name refind gives its drivers: btrfs_x64.efi ..."""
    return "sectorgate.efi" if role == "sectorgate" else f"{role}_{arch}.efi"


def tool(command, **kwargs):
    """Runs a media tool; its own messages are shown only when it fails."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{result.stdout.decode(errors='replace')}")
    return result.stdout.decode(errors="replace")


class Packages:
    """refind and the kernel for one processor, from scripts/fetch-boot-packages.sh."""

    def __init__(self, debian_arch):
        output = tool(["bash", FETCH_SCRIPT, debian_arch])
        fields = output.strip().splitlines()[-1].split()
        if len(fields) != 6 or fields[0] != debian_arch:
            raise RuntimeError(f"{FETCH_SCRIPT} printed no line for {debian_arch}:\n{output}")
        _, self.refind_dir, self.refind_version, self.kernel, self.kernel_package, self.kernel_version = fields
        # vmlinuz-6.1.0-58-amd64 -> 6.1.0-58-amd64, what the kernel calls itself
        self.kernel_release = os.path.basename(self.kernel)[len("vmlinuz-"):]


def write_volume_tree(root, kernel, options):
    os.makedirs(os.path.join(root, "boot"))
    target = os.path.join(root, "boot", os.path.basename(kernel))
    try:
        os.link(kernel, target)  # the tree only feeds mkfs.btrfs and xorriso
    except OSError:
        shutil.copy(kernel, target)
    with open(os.path.join(root, "boot", "refind_linux.conf"), "w") as f:
        f.write(f'"Serial console" "{options}"\n')


def copy_into(disk, offset, source):
    """Copies source into disk at offset, leaving holes where source is zero
    (mkfs.btrfs makes an image of which most is never written)."""
    zeros = bytes(1 << 20)
    with open(disk, "r+b") as out, open(source, "rb") as src:
        out.seek(offset)
        while True:
            chunk = src.read(len(zeros))
            if not chunk:
                break
            if chunk == zeros[:len(chunk)]:
                out.seek(len(chunk), os.SEEK_CUR)
            else:
                out.write(chunk)


def partitioned_disk(path, table, type_code, image):
    """A disk whose one partition, at 1 MiB, holds image."""
    sectors = os.path.getsize(image) // SECTOR
    with open(path, "wb") as f:
        f.truncate((PARTITION_START + sectors + 2048) * SECTOR)
    layout = f"label: {table}\nstart={PARTITION_START}, size={sectors}, type={type_code}\n"
    tool(["sfdisk", "--quiet", path], input=layout.encode())
    copy_into(path, PARTITION_START * SECTOR, image)
    os.remove(image)
    return path


def make_btrfs_disk(work, tree):
    """btrfs (mkfs.btrfs --rootdir) in a GPT partition of a disk image."""
    image = os.path.join(work, "btrfs.img")
    with open(image, "wb") as f:
        f.truncate(16 << 20)  # mkfs.btrfs grows it to what the files need
    tool(["mkfs.btrfs", "-q", "-L", BTRFS_LABEL, "--rootdir", tree, image])
    size = os.path.getsize(image)
    with open(image, "r+b") as f:
        f.truncate((size + (1 << 20) - 1) // (1 << 20) * (1 << 20))
    return partitioned_disk(os.path.join(work, "nvme.img"), "gpt", "linux", image)


def make_iso(work, tree):
    image = os.path.join(work, "cd.iso")
    tool(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", ISO_LABEL, "-o", image, tree])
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
    for path in list(driver_file.values()) + root_files:
        if not os.path.isfile(path):
            raise RuntimeError(f"{path} is missing")
    before += [f"uboot-drivers/{driver_name(role, arch)}" for role in run.preloaded]

    boot_env = os.path.join(work, "boot.env")
    with open(boot_env, "w") as f:
        f.write(f"boot_images={' '.join(before)}\nboot_loader=refind_{arch}.efi\n")
    conf = os.path.join(work, "refind.conf")
    with open(conf, "w") as f:
        f.write(refind_conf(processor, run))
    root_files += [boot_env, conf]

    fat = os.path.join(work, "fat.img")
    with open(fat, "wb") as f:
        f.truncate(BOOT_PARTITION_MIB << 20)
    tool(["mkfs.vfat", "-F", "16", "-n", "BOOT", fat])
    tool(["mcopy", "-i", fat] + root_files + ["::/"])
    # One file per mcopy, in order: refind loads its drivers in the order
    # of the folder's entries, which on FAT is the order they were written.
    if run.folder:
        tool(["mmd", "-i", fat, f"::/drivers_{arch}"])
    for role in run.folder:
        tool(["mcopy", "-i", fat, driver_file[role], f"::/drivers_{arch}/"])
    if run.preloaded:
        tool(["mmd", "-i", fat, "::/uboot-drivers"])
        for role in run.preloaded:
            tool(["mcopy", "-i", fat, driver_file[role], "::/uboot-drivers/"])
    return partitioned_disk(os.path.join(work, "boot.img"), "dos", "c", fat)


def folder_listing(disk, arch):
    """The drivers folder as FAT lists it: the order refind loads from
    (empty when there is no folder)."""
    result = subprocess.run(["mdir", "-b", "-i", f"{disk}@@1M", f"::/drivers_{arch}"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return [os.path.basename(line.strip()) for line in result.stdout.splitlines() if line.strip()]


def read_refind_log(disk):
    """refind.log from the boot partition, as UTF-8 text (refind writes
    UTF-16), or None when refind wrote none. The same pipe as the user guide's."""
    mtype = subprocess.Popen(["mtype", "-i", f"{disk}@@1M", "::/refind.log"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    text = subprocess.run(["iconv", "-f", "UTF-16", "-t", "UTF-8"], stdin=mtype.stdout,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    mtype.stdout.close()
    if mtype.wait() != 0:
        return None
    return text.decode("utf-8", "replace").replace("\r", "")


ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
VERSION_LINE = re.compile(r"Linux version (\S+)")
COMMAND_LINE = re.compile(r"(?:Kernel c|C)ommand line: (.*)$", re.MULTILINE)
ROOT_FS_END = "VFS: Unable to mount root fs"
# refind's "About" screen: what it launches when there is nothing to boot.
NOTHING_TO_BOOT = "rEFInd - About"
REFIND_STARTED = "Booting /refind_"


class Transcript:
    """The serial output of one machine, and when its milestones came."""

    def __init__(self):
        self.text = ""
        self.timed_out = False
        self.killed_at = None
        self.exited = False
        self.elapsed = 0.0
        self.seen = {}

    def note(self, started):
        for name, pattern in (("refind", REFIND_STARTED), ("version", "Linux version"),
                              ("command line", "ommand line: "), ("root fs", ROOT_FS_END),
                              ("about", NOTHING_TO_BOOT)):
            if name not in self.seen and pattern in self.text:
                self.seen[name] = time.monotonic() - started


def run_machine(processor, boot_disk, device_args, timeout, transcript_path):
    command = processor.qemu + ["-nographic", "-serial", "stdio", "-monitor", "none", "-nic", "none",
                                "-no-reboot", "-drive", f"if=virtio,format=raw,file={boot_disk}"] + device_args
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    transcript = Transcript()
    started = time.monotonic()
    output = bytearray()
    try:
        while True:
            left = started + timeout - time.monotonic()
            if left <= 0:
                transcript.timed_out = True
                break
            ready, _, _ = select.select([process.stdout], [], [], min(left, 0.5))
            if not ready:
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                transcript.exited = True
                break
            output += chunk
            transcript.text = ESCAPES.sub("", output.decode("utf-8", "replace").replace("\r", ""))
            transcript.note(started)
            if NOTHING_TO_BOOT in transcript.text:
                break
            if processor.finish == "command-line" and "command line" in transcript.seen \
                    and transcript.text.endswith("\n"):
                break
    finally:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
            transcript.killed_at = time.monotonic() - started
        process.wait()
        process.stdout.close()
    transcript.elapsed = time.monotonic() - started
    if transcript_path:
        with open(transcript_path, "w") as f:
            f.write(transcript.text)
    return transcript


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
    report = []
    try:
        packages = Packages(processor.debian)
        report.append(f"  refind {packages.refind_version} ({packages.refind_dir}); kernel "
                      f"{packages.kernel_package} {packages.kernel_version} ({os.path.getsize(packages.kernel)} bytes)")
        for run in runs:
            work = args.work and os.path.join(args.work, f"{processor.name}-{run.name}")
            if work:
                shutil.rmtree(work, ignore_errors=True)
                os.makedirs(work)
            else:
                work = tempfile.mkdtemp(prefix=f"boot-test-{processor.name}-{run.name}-")
            try:
                transcript, log, markers, run_problems = one_run(
                    processor, run, packages, args.install, work, args.timeout, args.transcript_dir)
            finally:
                if not args.work:
                    shutil.rmtree(work, ignore_errors=True)
            report += describe(processor, run, transcript, log, markers)
            problems += [f"{processor.name} {run.name}: {problem}" for problem in run_problems]
            if run_problems and not args.transcript_dir:
                report.append("    --- the end of its serial transcript ---")
                report += ["    | " + line for line in transcript.text.splitlines()[-30:]]
    except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
        problems.append(f"could not set up the test: {error}")

    for line in report:
        print(line)
    print(f"  {time.monotonic() - started:.1f} s in all"
          + (f"; transcripts and refind.log in {args.transcript_dir}" if args.transcript_dir else ""))
    for problem in problems:
        print(f"problem: {problem}")
    print(f"boot test {processor.name} ({', '.join(run.name for run in runs)}): "
          + ("PASS" if not problems else "FAIL"))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
