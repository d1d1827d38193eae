// Reading volumes the way a boot loader would: through the Simple File
// System and File protocols that a client driver produced, walking every
// directory from the root and reading every file whole.
#pragma once

#include "firmware_test/client/client_protocols.h"

struct READ_TALLY {
  uint64_t Files;
  uint64_t Directories;
  uint64_t Bytes;
  uint64_t Failures;
};

// The read buffer; false when the pool has no room for it.
bool PrepareVolumeReader();
void ReleaseVolumeReader();

// Reads every file below the root and prints one line per file,
// "file <Volume> <Pass> <path> size <bytes> crc32 <hex>", and a detail line
// for each failure.
READ_TALLY ReadEveryFile(CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem, uint64_t Volume, uint64_t Pass);

// Reads the file at Path (from the root, '\' between names) whole; false on
// any failure.
bool ReadWholeFile(CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem, const CHAR16 *Path, uint64_t *Bytes);

// The file at Path in a fresh pool block (the caller frees it); null on
// any failure.
void *LoadWholeFile(CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem, const CHAR16 *Path, uint64_t *Size);
