# U-Boot boot script: starts UEFI drivers and then a boot manager, all from
# the partition this script sits on. Make boot.scr of it with
#   mkimage -A arm64 -O linux -T script -C none -n boot -d boot.cmd boot.scr
# and put boot.scr at the root of a FAT partition; U-Boot's default boot
# command (distro boot) finds it there and sets devtype, devnum and
# distro_bootpart to that partition.
#
# What to start comes from boot.env beside it, a text file of two lines:
#   boot_images=sectorgate.efi            started in this order, each with bootefi
#   boot_loader=refind_aa64.efi           started last
# boot_images may be empty. Paths are relative to the partition's root.
# A driver that returns success stays resident; nothing connects it to a
# controller until the loader calls ConnectController (U-Boot has no command
# for that), and U-Boot offers each controller to the drivers in the order
# they were started, once.

echo boot.scr: on ${devtype} ${devnum}:${distro_bootpart}

# U-Boot gives Block I/O only to devices it has probed; distro boot probes a
# bus only when it reaches it in boot_targets, and on x86 never NVMe.
nvme scan
usb start
scsi scan

load ${devtype} ${devnum}:${distro_bootpart} ${kernel_addr_r} boot.env
env import -t ${kernel_addr_r} ${filesize} boot_images boot_loader

for image in ${boot_images}; do
  echo boot.scr: starting ${image}
  load ${devtype} ${devnum}:${distro_bootpart} ${kernel_addr_r} ${image}
  bootefi ${kernel_addr_r}
done

echo boot.scr: starting ${boot_loader}
load ${devtype} ${devnum}:${distro_bootpart} ${kernel_addr_r} ${boot_loader}
bootefi ${kernel_addr_r}
echo boot.scr: ${boot_loader} returned
