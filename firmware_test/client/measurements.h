// What sectorgate costs in U-Boot, timed with the cycle counter on the volume
// whose root holds stream.bin (32 MiB):
// - ReadDisk of 32 MiB in 128 KiB requests into a buffer that meets IoAlign,
//   and into one that is only 64-byte aligned (as the client drivers' are),
//   against ReadBlocks of the same bytes in the same requests, with the
//   device requests each made;
// - sectorgate's own share of a client driver's whole read of stream.bin:
//   the cycles inside ReadDisk less those inside the ReadBlocks it made, over
//   the cycles of the whole read.
// Five rounds; in each, the three raw kinds take turns request by request
// and the client's read comes before or after them, alternately. Printed:
// medians over the rounds, of cycles and of each kind's ratio to ReadBlocks
// within its round.
#pragma once

#include "support/efi/base.h"

void RunMeasurements(EFI_HANDLE BootDevice);
