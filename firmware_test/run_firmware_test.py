#!/usr/bin/env python3
"""Runs the driver images and the probe in U-Boot under QEMU and judges them.

Builds a boot disk (one FAT partition with boot.scr, sectorgate.efi,
recordpost.efi and probe.efi) and a data disk with known content, boots
U-Boot's x86-64 QEMU image, which runs boot.scr by itself, and reads the
serial transcript. Afterwards the data disk must equal the host's model: the
initial content with every write that the probe reported applied, and not one
other byte changed.

Exit status 0 only when every probe check passed, the summary line came, no
image failed to start, QEMU ended in time and the data disk matches.
"""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

UBOOT_ROM = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
LOAD_ADDRESS = "0x4000000"
IMAGES = ("sectorgate.efi", "recordpost.efi", "probe.efi")

SECTOR = 512
BOOT_PARTITION_START = 2048  # sectors: 1 MiB, as partitioning tools align
BOOT_PARTITION_SECTORS = 16 * 2048  # 16 MiB of FAT

# Mirrors firmware_test/probe/pattern.h and pattern.cpp.
DATA_DISK_BLOCKS = 4096
DATA_DISK_BYTES = DATA_DISK_BLOCKS * SECTOR
DATA_DISK_SIGNATURE = b"sectorgate firmware test data disk"
DATA_DISK_RESERVED_BYTES = 64  # no random write starts inside these
GOLDEN_GAMMA = 0x9E3779B97F4A7C15
DISK_PATTERN_SALT = 0x5EC7046A7E000000
MASK64 = (1 << 64) - 1

CHECK_LINE = re.compile(r"^(ok  |FAIL) (.*)$")
DETAIL_LINE = re.compile(r"^     \S")
WRITE_LINE = re.compile(r"^write offset (0x[0-9a-f]+) length (0x[0-9a-f]+) seed (0x[0-9a-f]+)$")
SUMMARY_LINE = re.compile(r"^probe summary: passed (\d+), failed (\d+)$")
FACT_LINE = re.compile(r"^fact (\S+) (.*)$")
BOOTING_LINE = re.compile(r"^Booting /(\S+)$")


def mix(value):
    value = ((value ^ (value >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    value = ((value ^ (value >> 27)) * 0x94D049BB133111EB) & MASK64
    return value ^ (value >> 31)


def bytes_from_seed(length, seed):
    """The probe's FillFromSeed: splitmix64 outputs, little-endian."""
    words = (length + 7) // 8
    out = bytearray()
    state = seed
    for _ in range(words):
        state = (state + GOLDEN_GAMMA) & MASK64
        out += mix(state).to_bytes(8, "little")
    return bytes(out[:length])


def data_disk_initial():
    """The probe's DataDiskInitialByte for every byte of the data disk."""
    block0 = DATA_DISK_SIGNATURE + bytes(SECTOR - len(DATA_DISK_SIGNATURE))
    words = [mix((DISK_PATTERN_SALT + index) & MASK64).to_bytes(8, "little")
             for index in range(SECTOR // 8, DATA_DISK_BYTES // 8)]
    return bytearray(block0 + b"".join(words))


def run(command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)


def make_boot_disk(work, images_dir):
    """An MBR disk with one FAT partition holding the images and boot.scr."""
    script = os.path.join(work, "boot.cmd")
    with open(script, "w") as f:
        f.write("virtio scan\n")
        for image in IMAGES:
            f.write(f"echo firmware-test: starting {image}\n")
            f.write(f"load virtio 0:1 {LOAD_ADDRESS} {image}\n")
            f.write(f"bootefi {LOAD_ADDRESS}\n")
        f.write("echo firmware-test: done\n")
        f.write("reset\n")
    boot_scr = os.path.join(work, "boot.scr")
    run(["mkimage", "-A", "x86", "-O", "linux", "-T", "script", "-C", "none",
         "-n", "firmware test", "-d", script, boot_scr])

    fat = os.path.join(work, "fat.img")
    with open(fat, "wb") as f:
        f.truncate(BOOT_PARTITION_SECTORS * SECTOR)
    run(["mkfs.vfat", "-F", "16", "-n", "FWTEST", fat], stderr=subprocess.DEVNULL)
    files = [boot_scr] + [os.path.join(images_dir, image) for image in IMAGES]
    run(["mcopy", "-i", fat] + files + ["::/"])

    disk = os.path.join(work, "boot.img")
    with open(disk, "wb") as f:
        f.truncate((BOOT_PARTITION_START + BOOT_PARTITION_SECTORS + 2048) * SECTOR)
    layout = f"label: dos\nstart={BOOT_PARTITION_START}, size={BOOT_PARTITION_SECTORS}, type=e\n"
    run(["sfdisk", "--quiet", disk], input=layout.encode())
    with open(disk, "r+b") as out, open(fat, "rb") as src:
        out.seek(BOOT_PARTITION_START * SECTOR)
        shutil.copyfileobj(src, out)
    os.remove(fat)
    return disk


def make_data_disk(work):
    disk = os.path.join(work, "data.img")
    initial = data_disk_initial()
    with open(disk, "wb") as f:
        f.write(initial)
    return disk, initial


def run_qemu(boot_disk, data_disk, timeout, transcript_path):
    """Boots U-Boot; returns (transcript lines, timed out)."""
    command = ["qemu-system-x86_64", "-bios", UBOOT_ROM, "-m", "256",
               "-nographic", "-serial", "stdio", "-monitor", "none", "-nic", "none",
               "-no-reboot",
               "-drive", f"if=virtio,format=raw,file={boot_disk}",
               "-drive", f"if=virtio,format=raw,file={data_disk}"]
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


class Verdict:
    def __init__(self):
        self.problems = []
        self.checks = []
        self.probe_lines = []
        self.writes = []
        self.facts = {}
        self.summary = None
        self.started = []
        self.disk_bytes_checked = 0

    def judge_transcript(self, lines, timed_out):
        if timed_out:
            self.problems.append("QEMU did not finish in time and was killed")
        for line in lines:
            line = line.rstrip()
            if "## Application failed" in line:
                self.problems.append(f"an image failed to start: {line.strip()}")
            match = BOOTING_LINE.match(line.strip())
            if match:
                self.started.append(match.group(1))
                continue
            match = CHECK_LINE.match(line)
            if match:
                self.checks.append((match.group(1) == "ok  ", match.group(2)))
                self.probe_lines.append(line)
                continue
            if DETAIL_LINE.match(line):
                self.probe_lines.append(line)
                continue
            match = WRITE_LINE.match(line)
            if match:
                self.writes.append(tuple(int(g, 16) for g in match.groups()))
                continue
            match = SUMMARY_LINE.match(line)
            if match:
                self.summary = (int(match.group(1)), int(match.group(2)))
                continue
            match = FACT_LINE.match(line)
            if match:
                self.facts[match.group(1)] = match.group(2)
        failed = [name for passed, name in self.checks if not passed]
        for name in failed:
            self.problems.append(f"probe check failed: {name}")
        if self.summary is None:
            self.problems.append("the probe's summary line is missing")
        else:
            passed_count, failed_count = self.summary
            if failed_count != 0:
                self.problems.append(f"the probe reports {failed_count} failed checks")
            if (passed_count, failed_count) != (len(self.checks) - len(failed), len(failed)):
                self.problems.append("the probe's summary does not match its check lines")
            if passed_count == 0:
                self.problems.append("the probe ran no check")

    def judge_data_disk(self, data_disk, initial):
        model = bytearray(initial)
        for offset, length, seed in self.writes:
            if offset < DATA_DISK_RESERVED_BYTES or offset + length > DATA_DISK_BYTES:
                self.problems.append(f"reported write outside the test area: {offset:#x}+{length:#x}")
                continue
            model[offset:offset + length] = bytes_from_seed(length, seed)
        with open(data_disk, "rb") as f:
            actual = f.read()
        self.disk_bytes_checked = len(actual)
        if len(actual) != len(model):
            self.problems.append(f"data disk changed size: {len(actual)} bytes, expected {len(model)}")
            return
        if actual != model:
            differing = [i for i in range(len(model)) if actual[i] != model[i]]
            first = differing[0]
            self.problems.append(
                f"data disk differs from the model in {len(differing)} bytes, first at {first:#x} "
                f"(block {first // SECTOR}): found {actual[first]:#04x}, expected {model[first]:#04x}")


def fact_note(key, facts):
    """Why a figure may look at odds with another one."""
    if key == "records-drained":
        return " (several filter drivers drain the same records, each counted once per filter)"
    if key == "bytes-written":
        return " (successful calls only; many overwrite the same bytes, so the sum can exceed the disk)"
    return ""


def readable_report(verdict):
    """A short account of what the drivers did, for people."""
    lines = [f"  U-Boot loaded and started: {', '.join(verdict.started) or 'nothing'}"]
    facts = verdict.facts
    for key, label in (("controllers", "controllers bound by sectorgate"),
                       ("disk-io-calls", "ReadDisk/WriteDisk calls"),
                       ("bytes-read", "bytes read through Disk I/O"),
                       ("bytes-written", "bytes written through Disk I/O"),
                       ("records-logged", "records logged in recordpost"),
                       ("records-drained", "records drained by filter drivers")):
        if key in facts:
            lines.append(f"  {label}: {facts[key]}" + fact_note(key, facts))
    written = sum(length for _, length, _ in verdict.writes)
    line = f"  data disk: {len(verdict.writes)} writes ({written} bytes) replayed on the host model"
    if facts.get("bytes-written", "").isdigit():
        # A WriteDisk that fails part-way has still written its first blocks: the
        # probe reports those bytes for the replay, but counts only successful calls.
        extra = written - int(facts["bytes-written"])
        if extra > 0:
            line += (f", {extra} more than WriteDisk reported: a call that failed part-way"
                     " had already written its first blocks")
    lines.append(line + f"; the whole disk ({verdict.disk_bytes_checked} bytes) compared")
    passed = sum(1 for ok, _ in verdict.checks if ok)
    lines.append(f"  probe checks: {passed} passed, {len(verdict.checks) - passed} failed")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", required=True, help="directory with sectorgate.efi, recordpost.efi, probe.efi")
    parser.add_argument("--work", help="scratch directory (kept); a temporary one by default")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds before QEMU is killed")
    parser.add_argument("--transcript", help="where to write the serial transcript")
    parser.add_argument("--quiet", action="store_true", help="print only the verdict, not the check lines")
    args = parser.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="firmware-test-")
    os.makedirs(work, exist_ok=True)
    try:
        boot_disk = make_boot_disk(work, args.images)
        data_disk, initial = make_data_disk(work)
        transcript = args.transcript or (os.path.join(work, "transcript.txt") if args.work else None)
        started = time.monotonic()
        lines, timed_out = run_qemu(boot_disk, data_disk, args.timeout, transcript)
        elapsed = time.monotonic() - started

        verdict = Verdict()
        verdict.judge_transcript(lines, timed_out)
        verdict.judge_data_disk(data_disk, initial)

        if not args.quiet:
            for line in verdict.probe_lines:
                print(line)
        for line in readable_report(verdict):
            print(line)
        print(f"  U-Boot under QEMU ran for {elapsed:.1f} s"
              + (f"; serial transcript in {transcript}" if transcript else ""))
        if verdict.problems and not transcript:
            print("--- end of the serial transcript ---")
            for line in [line for line in lines if line.strip()][-40:]:
                print("  | " + line)
        for problem in verdict.problems:
            print(f"problem: {problem}")
        print("firmware test: " + ("PASS" if not verdict.problems else "FAIL"))
        return 0 if not verdict.problems else 1
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
