"""What the firmware tests share: boot disks for U-Boot, QEMU runs, and the
check lines that our EFI applications print.

A boot disk is an MBR disk with one FAT partition holding a legacy boot
script (boot.scr) and the files it loads; U-Boot's default boot command finds
the script on virtio 0:1 and runs it. The script ends with `reset`, and QEMU
runs with -no-reboot, so QEMU exits when the script is done.

Each processor has its own U-Boot build and QEMU board (PLATFORMS). Their
traps: on AArch64 0x4000000 is no RAM, so images load to ${kernel_addr_r};
and U-Boot numbers MMIO virtio devices before PCI ones, the last one given
first, so there the boot disk is an MMIO device given after every other.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import time

UBOOT_ROM = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
LOAD_ADDRESS = "0x4000000"


class Platform:
    """How QEMU runs U-Boot for one processor (named by its UEFI short name)."""

    def __init__(self, arch, qemu, board, firmware, memory_mib, load_address, script_arch, boot_disk_last):
        self.arch = arch
        self.qemu = qemu
        self.board = board
        self.firmware = firmware
        self.memory_mib = memory_mib
        self.load_address = load_address
        self.script_arch = script_arch
        # The boot disk goes after the other devices (AArch64's MMIO numbering).
        self.boot_disk_last = boot_disk_last

    def boot_disk_args(self, boot_disk):
        if self.boot_disk_last:
            return ["-drive", f"if=none,id=boot-disk,format=raw,file={boot_disk}",
                    "-device", "virtio-blk-device,drive=boot-disk"]
        return ["-drive", f"if=virtio,format=raw,file={boot_disk}"]

    def command(self, boot_disk, device_args):
        boot = self.boot_disk_args(boot_disk)
        devices = list(device_args) + boot if self.boot_disk_last else boot + list(device_args)
        return ([self.qemu] + self.board + ["-bios", self.firmware, "-m", str(self.memory_mib),
                                            "-nographic", "-serial", "stdio", "-monitor", "none", "-nic", "none",
                                            "-no-reboot"] + devices)


PLATFORMS = {
    "x64": Platform("x64", "qemu-system-x86_64", [], UBOOT_ROM, 256, LOAD_ADDRESS, "x86", False),
    "aa64": Platform("aa64", "qemu-system-aarch64", ["-machine", "virt", "-cpu", "cortex-a57"],
                     "/usr/lib/u-boot/qemu_arm64/u-boot.bin", 512, "${kernel_addr_r}", "arm64", True),
    "ia32": Platform("ia32", "qemu-system-i386", [], "/usr/lib/u-boot/qemu-x86/u-boot.rom", 512, LOAD_ADDRESS,
                     "x86", False),
}
ARCHES = tuple(PLATFORMS)

SECTOR = 512
BOOT_PARTITION_START = 2048  # sectors: 1 MiB, as partitioning tools align
BOOT_PARTITION_SECTORS = 16 * 2048  # 16 MiB of FAT

CHECK_LINE = re.compile(r"^(ok  |FAIL) (.*)$")
DETAIL_LINE = re.compile(r"^     \S")
BOOTING_LINE = re.compile(r"^Booting /(\S+)$")


def run(command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)


def start_image(image, bootargs=None, arch="x64"):
    """Boot script lines that load one image from the boot partition and run it;
    bootargs become the image's load options."""
    lines = [f"echo firmware-test: starting {image}"]
    if bootargs is not None:
        lines.append(f"setenv bootargs {bootargs}")
    address = PLATFORMS[arch].load_address
    return lines + [f"load virtio 0:1 {address} {image}", f"bootefi {address}"]


def make_boot_disk(work, name, files, commands, arch="x64"):
    """An MBR disk with one FAT partition holding files and a boot.scr that runs
    commands, then resets. Returns the path of the disk image."""
    script = os.path.join(work, f"{name}-boot.cmd")
    with open(script, "w") as f:
        for command in commands + ["echo firmware-test: done", "reset"]:
            f.write(command + "\n")
    boot_scr = os.path.join(work, f"{name}-boot.scr")
    run(["mkimage", "-A", PLATFORMS[arch].script_arch, "-O", "linux", "-T", "script", "-C", "none",
         "-n", "firmware test", "-d", script, boot_scr])

    fat = os.path.join(work, f"{name}-fat.img")
    with open(fat, "wb") as f:
        f.truncate(BOOT_PARTITION_SECTORS * SECTOR)
    run(["mkfs.vfat", "-F", "16", "-n", "FWTEST", fat], stderr=subprocess.DEVNULL)
    run(["mcopy", "-i", fat, boot_scr, "::/boot.scr"])
    run(["mcopy", "-i", fat] + list(files) + ["::/"])

    disk = os.path.join(work, f"{name}-boot.img")
    with open(disk, "wb") as f:
        f.truncate((BOOT_PARTITION_START + BOOT_PARTITION_SECTORS + 2048) * SECTOR)
    layout = f"label: dos\nstart={BOOT_PARTITION_START}, size={BOOT_PARTITION_SECTORS}, type=e\n"
    run(["sfdisk", "--quiet", disk], input=layout.encode())
    with open(disk, "r+b") as out, open(fat, "rb") as src:
        out.seek(BOOT_PARTITION_START * SECTOR)
        shutil.copyfileobj(src, out)
    os.remove(fat)
    return disk


def run_qemu(boot_disk, device_args, timeout, transcript_path, arch="x64"):
    """Boots U-Boot for arch from boot_disk (virtio 0) with the further devices
    of device_args; returns (transcript lines, timed out)."""
    command = PLATFORMS[arch].command(boot_disk, device_args)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    deadline = time.monotonic() + timeout
    output = bytearray()
    timed_out = False
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            ready, _, _ = select.select([process.stdout], [], [], min(left, 1.0))
            if ready:
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                output += chunk
    finally:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
        process.wait()
        process.stdout.close()
    text = output.decode("utf-8", "replace").replace("\r", "")
    # U-Boot's console can leave escape sequences (cursor queries) behind.
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    if transcript_path:
        with open(transcript_path, "w") as f:
            f.write(text)
    return text.split("\n"), timed_out


class CheckLines:
    """The check lines ("ok   ..." / "FAIL ...", with indented detail lines),
    the images U-Boot started and the summary line of one of our applications."""

    def __init__(self, application):
        self.application = application
        self.summary_line = re.compile(rf"^{application} summary: passed (\d+), failed (\d+)$")
        self.checks = []
        self.lines = []
        self.started = []
        self.summary = None
        self.failed_to_start = []

    def feed(self, line):
        """Takes in one transcript line; True when it was one of these."""
        if "## Application failed" in line:
            self.failed_to_start.append(line.strip())
            return True
        match = BOOTING_LINE.match(line.strip())
        if match:
            self.started.append(match.group(1))
            return True
        match = CHECK_LINE.match(line)
        if match:
            self.checks.append((match.group(1) == "ok  ", match.group(2)))
            self.lines.append(line)
            return True
        if DETAIL_LINE.match(line):
            self.lines.append(line)
            return True
        match = self.summary_line.match(line)
        if match:
            self.summary = (int(match.group(1)), int(match.group(2)))
            return True
        return False

    def passed(self):
        return sum(1 for ok, _ in self.checks if ok)

    def problems(self):
        found = [f"an image failed to start: {line}" for line in self.failed_to_start]
        failed = [name for ok, name in self.checks if not ok]
        found += [f"{self.application} check failed: {name}" for name in failed]
        if self.summary is None:
            found.append(f"the {self.application}'s summary line is missing")
        else:
            passed_count, failed_count = self.summary
            if failed_count != 0:
                found.append(f"the {self.application} reports {failed_count} failed checks")
            if (passed_count, failed_count) != (len(self.checks) - len(failed), len(failed)):
                found.append(f"the {self.application}'s summary does not match its check lines")
            if passed_count == 0:
                found.append(f"the {self.application} ran no check")
        return found


def tail_of(lines, count=40):
    """The last non-empty transcript lines, for a failure without a transcript file."""
    return ["  | " + line for line in [line for line in lines if line.strip()][-count:]]
