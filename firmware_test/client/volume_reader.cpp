/*
 * Walks a client driver's file system depth-first from its root and reads every file in chunks
 * through one shared pool buffer. It prints a line per file with its size and CRC-32, while a WALK
 * carries the volume, pass and running tally. Paths are built in the global gPath as the walk
 * descends, and each directory level reads its entries into its own slot of gEntryBuffers.
 * PrepareVolumeReader must succeed before ReadEveryFile or ReadWholeFile, because both read into
 * gReadBuffer; LoadWholeFile allocates its own block instead.
 */
#include "firmware_test/client/volume_reader.h"

#include "firmware_test/client/crc32.h"
#include "firmware_test/common/console.h"
#include "support/pool.h"
#include "support/service_tables.h"

namespace {

// Larger than the 128 KiB that the drivers read at a time, so that one Read
// of ours spans several of theirs.
constexpr UINTN kReadChunk = 1024 * 1024;
// Also the number of entry buffers: the root is read at depth 0, so directories at depth 7 are the
// deepest walked.
constexpr uint32_t kMaxDepth = 8;
// Size offered to each directory Read, and to GetInfo in LoadWholeFile, for one file-info record
// including its name.
constexpr UINTN kEntryBytes = 1024;
// Longest path kept; gPath has one more slot for the terminating NUL.
constexpr uint32_t kMaxPath = 160;

// Set by PrepareVolumeReader and null again after ReleaseVolumeReader; ReadToEnd reads into it.
uint8_t *gReadBuffer;
// One record buffer per depth, 8-byte aligned so it can be viewed as a CLIENT_FILE_INFO.
alignas(8) uint8_t gEntryBuffers[kMaxDepth][kEntryBytes];
// The path of the entry being read, '/' first; ASCII, other characters as '?'.
char gPath[kMaxPath + 1];

// Volume and Pass only label the report lines; Tally is what ReadEveryFile returns.
struct WALK {
  uint64_t Volume;
  uint64_t Pass;
  READ_TALLY Tally;
};

// Puts '/' and Name after the first Length characters of gPath; returns the
// new length.
uint32_t AppendName(uint32_t Length, const CHAR16 *Name) {
  // A name that does not fit is cut at kMaxPath characters; e.g. Length 4 for "/EFI" and Name
  // "BOOT" give "/EFI/BOOT" and return 9.
  if (Length < kMaxPath) {
    gPath[Length++] = '/';
  }
  for (; *Name != 0 && Length < kMaxPath; ++Name) {
    gPath[Length++] = *Name < 0x80 ? static_cast<char>(*Name) : '?';
  }
  // Length is at most kMaxPath here and gPath has kMaxPath + 1 slots, so the NUL always fits.
  gPath[Length] = '\0';
  return Length;
}

bool IsDotEntry(const CHAR16 *Name) {
  // Matches "." and ".." only; walking them would revisit the directory itself or its parent.
  return Name[0] == u'.' && (Name[1] == 0 || (Name[1] == u'.' && Name[2] == 0));
}

void ReportFailure(WALK *Walk, const char *What, EFI_STATUS Status) {
  ++Walk->Tally.Failures;
  Line Out;
  // An empty gPath means the root, shown as "/".
  Out.Text("     volume ")
      .Decimal(Walk->Volume)
      .Text(" pass ")
      .Decimal(Walk->Pass)
      .Text(": ")
      .Text(What)
      .Text(" ")
      .Text(gPath[0] != '\0' ? gPath : "/")
      .Text(" status ")
      .Status(Status)
      .End();
}

// Reads an open file to its end; Bytes and Crc receive what came.
EFI_STATUS ReadToEnd(CLIENT_FILE_PROTOCOL *File, uint64_t *Bytes, Crc32 *Crc) {
  *Bytes = 0;
  // Size is reset each time because Read replaces it with the bytes it delivered; a zero count
  // marks the end of the file and returns the success status.
  for (;;) {
    UINTN Size = kReadChunk;
    EFI_STATUS Status = File->Read(File, &Size, gReadBuffer);
    if (EFI_ERROR(Status) || Size == 0) {
      return Status;
    }
    // ReadWholeFile passes no Crc, so only bytes are counted.
    if (Crc != nullptr) {
      Crc->Update(gReadBuffer, Size);
    }
    *Bytes += Size;
  }
}

void ReadFileEntry(WALK *Walk, CLIENT_FILE_PROTOCOL *File, const CLIENT_FILE_INFO *Info) {
  uint64_t Bytes = 0;
  Crc32 Crc;
  EFI_STATUS Status = ReadToEnd(File, &Bytes, &Crc);
  // A failed Read leaves the file out of the tally and prints no file line.
  if (EFI_ERROR(Status)) {
    ReportFailure(Walk, "Read failed on", Status);
    return;
  }
  // A size mismatch counts as a failure, but the file is still counted and printed; the status
  // shown is the successful Read's.
  if (Bytes != Info->FileSize) {
    ReportFailure(Walk, "read size differs from the directory entry for", Status);
  }
  ++Walk->Tally.Files;
  Walk->Tally.Bytes += Bytes;
  Line Out;  // console_lines.FILE
  Out.Text("file ")
      .Decimal(Walk->Volume)
      .Text(" ")
      .Decimal(Walk->Pass)
      .Text(" ")
      .Text(gPath)
      .Text(" size ")
      .Decimal(Bytes)
      .Text(" crc32 ")
      .Hex(Crc.Value())
      .End();
}

// Every entry of the open directory Dir, whose path is the first PathLength
// characters of gPath, and everything below it.
void WalkDirectory(WALK *Walk, CLIENT_FILE_PROTOCOL *Dir, uint32_t Depth, uint32_t PathLength) {
  auto *Info = reinterpret_cast<CLIENT_FILE_INFO *>(gEntryBuffers[Depth]);
  for (;;) {
    // Cuts gPath back to this directory, since the previous child extended it.
    gPath[PathLength] = '\0';
    UINTN Size = kEntryBytes;
    EFI_STATUS Status = Dir->Read(Dir, &Size, Info);
    if (EFI_ERROR(Status)) {
      ReportFailure(Walk, "directory Read failed in", Status);
      return;
    }
    // A zero-size read means no entries remain.
    if (Size == 0) {
      return;
    }
    if (IsDotEntry(Info->FileName)) {
      continue;
    }
    uint32_t Length = AppendName(PathLength, Info->FileName);
    CLIENT_FILE_PROTOCOL *Child = nullptr;
    // Opened relative to Dir by its own name, not by gPath, which may be cut or hold '?'.
    Status = Dir->Open(Dir, &Child, Info->FileName, CLIENT_FILE_MODE_READ, 0);
    if (EFI_ERROR(Status)) {
      ReportFailure(Walk, "Open failed on", Status);
      continue;
    }
    if ((Info->Attribute & CLIENT_FILE_DIRECTORY) == 0) {
      ReadFileEntry(Walk, Child, Info);
    } else if (Depth + 1 < kMaxDepth) {
      // Only directories actually descended into are counted; the root and the too-deep ones are
      // not.
      ++Walk->Tally.Directories;
      WalkDirectory(Walk, Child, Depth + 1, Length);
    } else {
      // Reported with EFI_SUCCESS because no firmware call failed; the child is still closed
      // below.
      ReportFailure(Walk, "directories nested too deep at", EFI_SUCCESS);
    }
    Child->Close(Child);
  }
}

// Opens Path from the root of FileSystem; null on failure.
CLIENT_FILE_PROTOCOL *OpenPath(CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem, const CHAR16 *Path) {
  CLIENT_FILE_PROTOCOL *Root = nullptr;
  // The root handle is closed in both outcomes; only the opened file is returned, and the caller
  // closes it.
  if (EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) {
    return nullptr;
  }
  CLIENT_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(Root->Open(Root, &File, Path, CLIENT_FILE_MODE_READ, 0))) {
    File = nullptr;
  }
  Root->Close(Root);
  return File;
}

}  // namespace

bool PrepareVolumeReader() {
  gReadBuffer = static_cast<uint8_t *>(AllocateBootPool(kReadChunk));
  return gReadBuffer != nullptr;
}

void ReleaseVolumeReader() {
  if (gReadBuffer != nullptr) {
    gBootServices->FreePool(gReadBuffer);
  }
  // Nulling the pointer makes a second call do nothing.
  gReadBuffer = nullptr;
}

READ_TALLY ReadEveryFile(CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem, uint64_t Volume, uint64_t Pass) {
  WALK Walk{Volume, Pass, {}};
  // Starts the path empty, so a failure at the root reports "/".
  gPath[0] = '\0';
  CLIENT_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = FileSystem->OpenVolume(FileSystem, &Root);
  // Without a root the tally holds one failure and no files.
  if (EFI_ERROR(Status)) {
    ReportFailure(&Walk, "OpenVolume failed on", Status);
    return Walk.Tally;
  }
  WalkDirectory(&Walk, Root, 0, 0);
  Root->Close(Root);
  return Walk.Tally;
}

bool ReadWholeFile(CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem, const CHAR16 *Path, uint64_t *Bytes) {
  CLIENT_FILE_PROTOCOL *File = OpenPath(FileSystem, Path);
  if (File == nullptr) {
    return false;
  }
  // Bytes is left untouched when opening fails; otherwise it holds what was read, even when a Read
  // failed.
  EFI_STATUS Status = ReadToEnd(File, Bytes, nullptr);
  File->Close(File);
  return !EFI_ERROR(Status);
}

void *LoadWholeFile(CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem, const CHAR16 *Path, uint64_t *Size) {
  CLIENT_FILE_PROTOCOL *File = OpenPath(FileSystem, Path);
  if (File == nullptr) {
    return nullptr;
  }
  alignas(8) uint8_t InfoBuffer[kEntryBytes];
  auto *Info = reinterpret_cast<CLIENT_FILE_INFO *>(InfoBuffer);
  UINTN InfoSize = sizeof(InfoBuffer);
  void *Contents = nullptr;
  // The size comes from the file's info record, and the whole file is then read with one Read; a
  // short read counts as failure.
  if (!EFI_ERROR(File->GetInfo(File, &CLIENT_FILE_INFO::Guid, &InfoSize, Info))) {
    Contents = AllocateBootPool(Info->FileSize);
  }
  // Size receives this count: 0 when GetInfo or the allocation failed, otherwise what the single
  // Read delivered.
  UINTN Read = Contents != nullptr ? Info->FileSize : 0;
  if (Contents != nullptr && (EFI_ERROR(File->Read(File, &Read, Contents)) || Read != Info->FileSize)) {
    gBootServices->FreePool(Contents);
    Contents = nullptr;
  }
  File->Close(File);
  *Size = Read;
  return Contents;
}
