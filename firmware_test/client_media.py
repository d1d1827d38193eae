"""The media of the real-client test: file trees that the host writes, and
disk images made from them at test time by tools nobody here wrote (mke2fs -d
from e2fsprogs, mkfs.btrfs --rootdir from btrfs-progs, xorriso, sfdisk). Each volume knows what a client driver must
read from it: every path with its size and CRC-32.
"""

import os
import random
import zlib
from dataclasses import dataclass

from uboot_harness import partitioned_disk, run_command

STREAM_BYTES = 32 * 1024 * 1024
# Not at 2048: a partition that starts off any 1 MiB or 4 KiB boundary.
PARTITION_START = 63
BOOT_IMAGE = "boot.img"


def volume_files(name, stream=False):
    """The files of one volume, path -> content. The content is seeded by the
    volume's name, so no two volumes hold the same bytes: a driver that read
    the wrong volume would not pass. Sizes: empty, odd ones that are no
    multiple of any block size, one over 512 KiB, and a nested directory."""
    rng = random.Random(name)
    files = {
        "volume-id": f"{name}\n".encode(),
        "empty": b"",
        "odd-777.bin": rng.randbytes(777),
        "page-and-one-4097.bin": rng.randbytes(4097),
        "large-600001.bin": rng.randbytes(600001),
        "docs/readme.txt": "".join(f"line {n} of {name}\n" for n in range(300)).encode(),
        "nested/level-2/level-3/deep-5000.bin": rng.randbytes(5000),
    }
    if stream:
        # The file that the in-firmware timings read (client/measurements.h).
        files["stream.bin"] = rng.randbytes(STREAM_BYTES)
    return files


def write_tree(root, files):
    for path, content in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)


@dataclass
class Volume:
    """One file system that a client driver must find and read."""
    name: str
    bus: str  # where it sits, for people
    driver: str  # the client driver's name as the application prints it
    files: dict  # path -> content
    # What the application must report of its Block I/O:
    block_size: int = 512
    partition: int = 0  # 1: a partition's Block I/O, 0: the whole medium's
    removable: int = 0
    # The medium's sectors are larger than the file system's blocks, so
    # the driver's reads start and end inside sectors.
    sub_block_reads: bool = False
    image: str = None  # the disk image, once made

    def expected(self):
        """path -> (size, CRC-32) as the application prints them."""
        return {"/" + path: (len(content), zlib.crc32(content)) for path, content in self.files.items()}


def make_ext4(work, volume, size_mib, block_size=None):
    """An ext4 file system image holding the volume's files."""
    tree = os.path.join(work, f"{volume.name}-tree")
    write_tree(tree, volume.files)
    image = os.path.join(work, f"{volume.name}.ext4")
    command = ["mke2fs", "-q", "-F", "-t", "ext4", "-L", volume.name[:16], "-d", tree]
    if block_size:
        command += ["-b", str(block_size)]
    run_command(command + [image, f"{size_mib}M"])
    return image


def make_btrfs(work, volume):
    """A btrfs file system image holding the volume's files, shrunk to what
    they need (about 100 MiB, nearly all of it never written: a sparse file)."""
    tree = os.path.join(work, f"{volume.name}-tree")
    write_tree(tree, volume.files)
    image = os.path.join(work, f"{volume.name}.btrfs")
    open(image, "wb").close()
    run_command(["mkfs.btrfs", "-q", "-f", "-L", volume.name[:16], "--rootdir", tree, "--shrink", image])
    return image


def make_partitioned_disk(work, name, file_system_image):
    """A disk with an MBR whose one partition, at PARTITION_START, holds the image."""
    return partitioned_disk(os.path.join(work, f"{name}.img"), file_system_image, "83", start=PARTITION_START)


def make_iso(work, volume, el_torito):
    """An ISO 9660 image (Rock Ridge names) of the volume's files; with
    el_torito, BOOT_IMAGE (one of the files) is its no-emulation boot image.
    The boot catalog is hidden, so that the disc holds only what we wrote."""
    tree = os.path.join(work, f"{volume.name}-tree")
    write_tree(tree, volume.files)
    image = os.path.join(work, f"{volume.name}.iso")
    command = ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", volume.name[:32].upper().replace("-", "_")]
    if el_torito:
        command += ["-b", BOOT_IMAGE, "-no-emul-boot", "--boot-catalog-hide"]
    run_command(command + ["-o", image, tree])
    return image


def disc_files(name, el_torito):
    files = volume_files(name)
    if el_torito:
        files[BOOT_IMAGE] = random.Random(name + BOOT_IMAGE).randbytes(2048)
    return files
