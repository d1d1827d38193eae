"""What the firmware tests share: running a command, boot disks for U-Boot,
QEMU runs, and the way every script starts and ends.

A boot disk is an MBR disk with one FAT partition holding a legacy boot
script (boot.scr) and the files it loads; U-Boot's default boot command finds
the script on virtio 0:1 and runs it. The script ends with `reset`, and QEMU
runs with -no-reboot, so QEMU exits when the script is done.

Each processor has its own U-Boot build and QEMU board (PLATFORMS). Their
traps: on AArch64 0x4000000 is no RAM, so images load to ${kernel_addr_r};
and U-Boot numbers MMIO virtio devices before PCI ones, the last one given
first, so there the boot disk is an MMIO device given after every other.
"""

import argparse
import contextlib
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

SECTOR = 512
MIB = 1 << 20
# sectors: 1 MiB, as partitioning tools align
BOOT_PARTITION_START = 2048
BOOT_PARTITION_SECTORS = 16 * 2048  # 16 MiB of FAT


class SetupError(Exception):
    """The test could not be run at all: a tool failed or an input is missing."""


def run_command(command, *, input=None, check=True, text=True):
    """Runs command to its end and returns the CompletedProcess, its output
    captured (shown only when it fails). With check, a failure raises
    SetupError naming the command, its exit status and its last message."""
    try:
        result = subprocess.run(command, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as error:
        raise SetupError(f"cannot run {command[0]}: {error.strerror}") from None
    if check and result.returncode != 0:
        messages = (result.stderr or result.stdout).decode(errors="replace").strip().splitlines()
        raise SetupError(f"{shlex.join(command)} failed with exit status {result.returncode}"
                         + (f": {messages[-1].strip()}" if messages else ""))
    if text:
        result.stdout = result.stdout.decode(errors="replace")
        result.stderr = result.stderr.decode(errors="replace")
    return result


def require_files(paths):
    """Raises SetupError naming the first of paths that is no file."""
    for path in paths:
        if not os.path.isfile(path):
            raise SetupError(f"{path} is missing")


def run_main(main):
    """The entry of every firmware-test script. main returns the exit status
    (0 only on PASS); a test that cannot run at all ends in one line saying
    what failed, and exit status 2, never a traceback."""
    script = os.path.basename(sys.argv[0])
    try:
        status = main()
    except SetupError as error:
        reason = str(error)
    except OSError as error:
        reason = f"{error.filename or ''}: {error.strerror or error}".lstrip(": ")
    except KeyboardInterrupt:
        reason = "interrupted"
    except Exception as error:  # a fault of the script itself: still one line, with where it happened
        frame = error.__traceback__
        while frame.tb_next is not None:
            frame = frame.tb_next
        where = f"{os.path.basename(frame.tb_frame.f_code.co_filename)}:{frame.tb_lineno}"
        reason = f"internal error at {where}: {type(error).__name__}: {error}"
    else:
        sys.exit(status)
    sys.stdout.flush()
    print(f"{script}: error: {reason}", file=sys.stderr)
    sys.exit(2)


def application_arguments(description, images, timeout):
    """The options of a script that runs our applications in U-Boot: the
    images (what the directory holds), the processor, a scratch directory,
    QEMU's time limit (seconds) and how much to print. The caller adds where
    transcripts go."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--images", required=True, help=f"directory with {images}")
    parser.add_argument("--arch", choices=ARCHES, default="x64", help="the processor the images are for")
    parser.add_argument("--work", help="scratch directory (kept); a temporary one by default")
    parser.add_argument("--timeout", type=float, default=timeout, help="seconds before a machine's QEMU is killed")
    parser.add_argument("--quiet", action="store_true", help="print only the report, not the check lines")
    parser.add_argument("--brief", action="store_true", help="as --quiet, with a shorter report")
    return parser


def conclude(problems, verdict):
    """Prints each problem and the verdict line ("<verdict>: PASS" or FAIL);
    returns the exit status."""
    for problem in problems:
        print(f"problem: {problem}")
    print(f"{verdict}: " + ("FAIL" if problems else "PASS"))
    return 1 if problems else 0


@contextlib.contextmanager
def work_directory(kept, prefix):
    """The scratch directory: kept (made if needed) when given, else a
    temporary one removed at the end."""
    if kept:
        os.makedirs(kept, exist_ok=True)
        yield kept
        return
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


@dataclass(frozen=True)
class Platform:
    """How QEMU runs U-Boot for one processor (named by its UEFI short name)."""
    arch: str
    debian: str  # Debian's name for the processor
    qemu: str
    board: list
    firmware: str
    memory_mib: int
    load_address: str
    script_arch: str  # mkimage's name for it
    # The boot disk goes after the other devices (AArch64's MMIO numbering).
    boot_disk_last: bool

    def command(self, devices, memory_mib=None):
        """The QEMU command line: this board and U-Boot, the serial port on
        stdio, no network, no reboot, and devices."""
        return ([self.qemu] + self.board + ["-bios", self.firmware, "-m", str(memory_mib or self.memory_mib),
                                            "-nographic", "-serial", "stdio", "-monitor", "none", "-nic", "none",
                                            "-no-reboot"] + list(devices))

    def boot_disk_command(self, boot_disk, device_args):
        """The command line with boot_disk as virtio 0 and device_args besides."""
        if self.boot_disk_last:
            boot = ["-drive", f"if=none,id=boot-disk,format=raw,file={boot_disk}",
                    "-device", "virtio-blk-device,drive=boot-disk"]
            return self.command(list(device_args) + boot)
        return self.command(["-drive", f"if=virtio,format=raw,file={boot_disk}"] + list(device_args))


PLATFORMS = {
    "x64": Platform(arch="x64", debian="amd64", qemu="qemu-system-x86_64", board=[],
                    firmware="/usr/lib/u-boot/qemu-x86_64/u-boot.rom", memory_mib=256, load_address="0x4000000",
                    script_arch="x86", boot_disk_last=False),
    "aa64": Platform(arch="aa64", debian="arm64", qemu="qemu-system-aarch64",
                     board=["-machine", "virt", "-cpu", "cortex-a57"],
                     firmware="/usr/lib/u-boot/qemu_arm64/u-boot.bin", memory_mib=512,
                     load_address="${kernel_addr_r}", script_arch="arm64", boot_disk_last=True),
    "ia32": Platform(arch="ia32", debian="i386", qemu="qemu-system-i386", board=[],
                     firmware="/usr/lib/u-boot/qemu-x86/u-boot.rom", memory_mib=512, load_address="0x4000000",
                     script_arch="x86", boot_disk_last=False),
}
ARCHES = tuple(PLATFORMS)


def start_image(image, bootargs=None, arch="x64"):
    """Boot script lines that load one image from the boot partition and run it;
    bootargs become the image's load options."""
    lines = [f"echo firmware-test: starting {image}"]
    if bootargs is not None:
        lines.append(f"setenv bootargs {bootargs}")
    address = PLATFORMS[arch].load_address
    return lines + [f"load virtio 0:1 {address} {image}", f"bootefi {address}"]


def copy_into(disk, offset, source):
    """Copies source into disk at offset, leaving holes where source is zero
    (mkfs.btrfs makes an image of which most is never written)."""
    zeros = bytes(MIB)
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


def partitioned_disk(path, image, type_code, table="dos", start=BOOT_PARTITION_START):
    """A disk whose one partition, at sector start, holds image (which is
    removed), with 1 MiB spare after it; table is sfdisk's label."""
    sectors = os.path.getsize(image) // SECTOR
    with open(path, "wb") as f:
        f.truncate((start + sectors + 2048) * SECTOR)
    layout = f"label: {table}\nstart={start}, size={sectors}, type={type_code}\n"
    run_command(["sfdisk", "--quiet", path], input=layout.encode())
    copy_into(path, start * SECTOR, image)
    os.remove(image)
    return path


def make_fat(path, size_bytes, label, files):
    """A FAT16 image of size_bytes holding files at its root."""
    with open(path, "wb") as f:
        f.truncate(size_bytes)
    run_command(["mkfs.vfat", "-F", "16", "-n", label, path])
    run_command(["mcopy", "-i", path] + list(files) + ["::/"])
    return path


def make_boot_disk(work, name, files, commands, arch="x64"):
    """An MBR disk with one FAT partition holding files and a boot.scr that runs
    commands, then resets. Returns the path of the disk image."""
    require_files(files)
    script_dir = os.path.join(work, f"{name}-script")
    os.makedirs(script_dir, exist_ok=True)
    script = os.path.join(script_dir, "boot.cmd")
    with open(script, "w") as f:
        for command in commands + ["echo firmware-test: done", "reset"]:
            f.write(command + "\n")
    boot_scr = os.path.join(script_dir, "boot.scr")
    run_command(["mkimage", "-A", PLATFORMS[arch].script_arch, "-O", "linux", "-T", "script", "-C", "none",
                 "-n", "firmware test", "-d", script, boot_scr])
    fat = make_fat(os.path.join(work, f"{name}-fat.img"), BOOT_PARTITION_SECTORS * SECTOR, "FWTEST",
                   [boot_scr] + list(files))
    return partitioned_disk(os.path.join(work, f"{name}-boot.img"), fat, "e")


# U-Boot's console can leave escape sequences (cursor queries) behind.
ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


@dataclass
class QemuRun:
    """The serial output of one QEMU run and how the run ended."""
    text: str = ""
    timed_out: bool = False
    exited: bool = False  # QEMU ended by itself
    killed_at: float = None  # seconds after the start, when the test ended it
    elapsed: float = 0.0
    # milestone -> seconds after the start at which it showed (see run_qemu)
    seen: dict = field(default_factory=dict)

    @property
    def lines(self):
        return self.text.split("\n")


def run_qemu(command, timeout, transcript_path=None, watch=None):
    """Runs a QEMU command line until QEMU exits or timeout seconds pass,
    and writes its serial output to transcript_path. watch, when given, is
    called with the QemuRun and the start time after every piece of output
    and ends the run early by returning True."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    run = QemuRun()
    started = time.monotonic()
    output = bytearray()

    def decoded():
        return ESCAPES.sub("", output.decode("utf-8", "replace").replace("\r", ""))

    try:
        while True:
            left = started + timeout - time.monotonic()
            if left <= 0:
                run.timed_out = True
                break
            ready, _, _ = select.select([process.stdout], [], [], min(left, 0.5))
            if not ready:
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                run.exited = True
                break
            output += chunk
            if watch is not None:
                run.text = decoded()
                if watch(run, started):
                    break
    finally:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
            run.killed_at = time.monotonic() - started
        process.wait()
        process.stdout.close()
    run.elapsed = time.monotonic() - started
    run.text = decoded()
    if transcript_path:
        with open(transcript_path, "w") as f:
            f.write(run.text)
    return run


def tail_of(lines, count=40):
    """The last non-empty transcript lines, for a failure without a transcript file."""
    return ["  | " + line for line in [line for line in lines if line.strip()][-count:]]
