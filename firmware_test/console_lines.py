"""The lines our EFI applications print on the serial console for the host to
read: every kind, its format and who prints it, in one place. The C++ side
prints them through common/console.h, and each place that prints one names
its constant here; a new kind of line, or a changed one, is changed on both
sides.

Numbers are decimal unless shown as 0x...; every line ends with "\\r\\n".
"""

import re

# --- Every application (common/console.cpp: Check) ---
# One check: "ok   <name and what the host may want to see>" or "FAIL <...>".
CHECK = re.compile(r"^(ok  |FAIL) (.*)$")
# Further detail of the check above it, indented by five spaces.
DETAIL = re.compile(r"^     \S")


def summary(application):
    """The last line of an application (probe_main.cpp, client_main.cpp):
    "<application> summary: passed <n>, failed <n>"."""
    return re.compile(rf"^{application} summary: passed (\d+), failed (\d+)$")


# --- The probe (probe/) ---
# A write through Disk I/O, for the host's replay on its model of the data
# disk (transfer_checks.cpp): "write offset 0x.. length 0x.. seed 0x..".
WRITE = re.compile(r"^write offset (0x[0-9a-f]+) length (0x[0-9a-f]+) seed (0x[0-9a-f]+)$")
# A figure for the report: "fact <key> <value...>" (controller_checks.cpp,
# transfer_checks.cpp, hub_checks.cpp).
FACT = re.compile(r"^fact (\S+) (.*)$")

# --- The client application (client/) ---
# A volume a client driver produced (volume_checks.cpp).
VOLUME = re.compile(r"^volume (\d+) driver (\S+) block-size (\d+) blocks (\d+) io-align (\d+) "
                    r"partition (\d+) removable (\d+)$")
VOLUME_FIELDS = ("driver", "block_size", "blocks", "io_align", "partition", "removable")
# One file read in one pass (volume_reader.cpp):
# "file <volume> <pass> <path> size <bytes> crc32 0x<crc>".
FILE = re.compile(r"^file (\d+) (\d+) (\S+) size (\d+) crc32 0x([0-9a-f]+)$")
# The traffic of one pass over a volume, as "key value" pairs (volume_checks.cpp):
# "pass-stats <volume> <pass> files <n> file-bytes <n> readdisk-calls <n> ...".
PASS_STATS = re.compile(r"^pass-stats (\d+) (\d+) (.*)$")
# An in-firmware timing, as "key value" pairs (measurements.cpp):
# "measure <name> <key> <value> ...".
MEASURE = re.compile(r"^measure (\S+) (.*)$")

# --- U-Boot's own ---
BOOTING = re.compile(r"^Booting /(\S+)$")
APPLICATION_FAILED = "## Application failed"


def pairs(text):
    """'a 1 b 2' -> {'a': '1', 'b': '2'}"""
    words = text.split()
    return dict(zip(words[0::2], words[1::2]))


class CheckLines:
    """The check lines (with their detail lines), the images U-Boot started
    and the summary line of one of our applications."""

    def __init__(self, application):
        self.application = application
        self.summary_line = summary(application)
        self.checks = []
        self.lines = []
        self.started = []
        self.summary = None
        self.failed_to_start = []

    def feed(self, line):
        """Takes in one transcript line; True when it was one of these."""
        if APPLICATION_FAILED in line:
            self.failed_to_start.append(line.strip())
            return True
        match = BOOTING.match(line.strip())
        if match:
            self.started.append(match.group(1))
            return True
        match = CHECK.match(line)
        if match:
            self.checks.append((match.group(1) == "ok  ", match.group(2)))
            self.lines.append(line)
            return True
        if DETAIL.match(line):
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
