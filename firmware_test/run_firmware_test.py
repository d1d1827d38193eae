#!/usr/bin/env python3
"""Runs the driver images and the probe in U-Boot under QEMU and judges them.

Builds a boot disk (one FAT partition with boot.scr, sectorgate.efi,
recordpost.efi and probe.efi, all built for one processor) and a data disk
with known content, boots that processor's U-Boot under QEMU, which runs
boot.scr by itself, and reads the serial transcript. Afterwards the data disk must equal the host's model: the
initial content with every write that the probe reported applied, and not one
other byte changed.

Exit status 0 only when every probe check passed, the summary line came, no
image failed to start, QEMU ended in time and the data disk matches.
"""

import os
import time

import console_lines
import uboot_harness as harness

IMAGES = ("sectorgate.efi", "recordpost.efi", "probe.efi")
SECTOR = harness.SECTOR

# Mirrors firmware_test/probe/pattern.h and pattern.cpp.
DATA_DISK_BLOCKS = 4096
DATA_DISK_BYTES = DATA_DISK_BLOCKS * SECTOR
DATA_DISK_SIGNATURE = b"sectorgate firmware test data disk"
DATA_DISK_RESERVED_BYTES = 64  # no random write starts inside these
GOLDEN_GAMMA = 0x9E3779B97F4A7C15
DISK_PATTERN_SALT = 0x5EC7046A7E000000
MASK64 = (1 << 64) - 1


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


def make_boot_disk(work, images_dir, arch):
    """The boot disk: the three images, started one after another."""
    commands = ["virtio scan"]
    for image in IMAGES:
        commands += harness.start_image(image, arch=arch)
    return harness.make_boot_disk(work, "probe", [os.path.join(images_dir, image) for image in IMAGES], commands,
                                  arch=arch)


def make_data_disk(work):
    disk = os.path.join(work, "data.img")
    initial = data_disk_initial()
    with open(disk, "wb") as f:
        f.write(initial)
    return disk, initial


class Verdict:
    def __init__(self):
        self.problems = []
        self.probe = console_lines.CheckLines("probe")
        self.writes = []
        self.facts = {}
        self.disk_bytes_checked = 0

    def judge_transcript(self, lines, timed_out):
        if timed_out:
            self.problems.append("QEMU did not finish in time and was killed")
        for line in lines:
            line = line.rstrip()
            if self.probe.feed(line):
                continue
            match = console_lines.WRITE.match(line)
            if match:
                self.writes.append(tuple(int(g, 16) for g in match.groups()))
                continue
            match = console_lines.FACT.match(line)
            if match:
                self.facts[match.group(1)] = match.group(2)
        self.problems += self.probe.problems()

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
    lines = [f"  U-Boot loaded and started: {', '.join(verdict.probe.started) or 'nothing'}"]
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
    passed = verdict.probe.passed()
    lines.append(f"  probe checks: {passed} passed, {len(verdict.probe.checks) - passed} failed")
    return lines


def brief_report(verdict, elapsed):
    """The readable report in one line, for the demo."""
    facts = verdict.facts
    passed = verdict.probe.passed()
    return [f"  probe: {passed} of {len(verdict.probe.checks)} checks passed; sectorgate bound "
            f"{facts.get('controllers', 'no')} controllers, the data disk ({verdict.disk_bytes_checked} bytes) "
            f"compared with the host's model after {len(verdict.writes)} writes; recordpost logged "
            f"{facts.get('records-logged', 'no')} records; U-Boot ran {elapsed:.1f} s"]


def main():
    parser = harness.application_arguments(__doc__.splitlines()[0], ", ".join(IMAGES), timeout=120.0)
    parser.add_argument("--transcript", help="where to write the serial transcript")
    args = parser.parse_args()

    with harness.work_directory(args.work, "firmware-test-") as work:
        boot_disk = make_boot_disk(work, args.images, args.arch)
        data_disk, initial = make_data_disk(work)
        transcript = args.transcript or (os.path.join(work, "transcript.txt") if args.work else None)
        command = harness.PLATFORMS[args.arch].boot_disk_command(
            boot_disk, ["-drive", f"if=virtio,format=raw,file={data_disk}"])
        run = harness.run_qemu(command, args.timeout, transcript)

        verdict = Verdict()
        verdict.judge_transcript(run.lines, run.timed_out)
        verdict.judge_data_disk(data_disk, initial)

    if not (args.quiet or args.brief):
        for line in verdict.probe.lines:
            print(line)
    if args.brief:
        for line in brief_report(verdict, run.elapsed):
            print(line)
    else:
        for line in readable_report(verdict):
            print(line)
        print(f"  U-Boot under QEMU ran for {run.elapsed:.1f} s"
              + (f"; serial transcript in {transcript}" if transcript else ""))
    if verdict.problems and not transcript:
        print("--- end of the serial transcript ---")
        for line in harness.tail_of(run.lines):
            print(line)
    return harness.conclude(verdict.problems, "firmware test")


if __name__ == "__main__":
    harness.run_main(main)
