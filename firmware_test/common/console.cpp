/*
 * Turns ASCII pieces into one UCS-2 line and prints it on the console that ConsoleAttach stored;
 * each Check is counted as passed or failed in file-level totals. Lines ended before
 * ConsoleAttach, or with a null console, are discarded, while their checks are still counted.
 */
#include "firmware_test/common/console.h"

namespace {

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *gConsole;
uint64_t gPassed;
uint64_t gFailed;

}  // namespace

void ConsoleAttach(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) { gConsole = ConOut; }

void Line::Put(char Character) {
  // A line that outgrows the buffer is cut; the text before stays readable.
  if (Length_ < kCapacity) {
    // Going through uint8_t maps bytes above 0x7F to U+0080 to U+00FF instead of sign-extending
    // them.
    Buffer_[Length_++] = static_cast<CHAR16>(static_cast<uint8_t>(Character));
  }
}

Line &Line::Text(const char *Ascii) {
  while (*Ascii != '\0') {
    Put(*Ascii++);
  }
  return *this;
}

Line &Line::Decimal(uint64_t Value) {
  // Twenty digits hold the largest uint64_t; digits are collected lowest first, so 305 is stored
  // as 5, 0, 3 and put out in reverse.
  char Digits[20];
  uint32_t Count = 0;
  do {
    Digits[Count++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) {
    Put(Digits[--Count]);
  }
  return *this;
}

Line &Line::Hex(uint64_t Value) {
  static const char kDigits[] = "0123456789abcdef";
  Text("0x");
  bool Started = false;
  for (int32_t Shift = 60; Shift >= 0; Shift -= 4) {
    uint32_t Nibble = static_cast<uint32_t>(Value >> Shift) & 0xF;
    // Leading zero nibbles are skipped, and the Shift == 0 case still prints one digit, so 0
    // appears as 0x0.
    if (Nibble != 0 || Started || Shift == 0) {
      Put(kDigits[Nibble]);
      Started = true;
    }
  }
  return *this;
}

Line &Line::Status(EFI_STATUS Value) {
  static const struct {
    EFI_STATUS Value;
    const char *Name;
  } kNames[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
      {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
      {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
  };
  // A linear search in which the first matching entry wins.
  for (const auto &Entry : kNames) {
    if (Entry.Value == Value) {
      return Text(Entry.Name).Text(" (").Hex(Value).Text(")");
    }
  }
  return Hex(Value);
}

void Line::End() {
  // Buffer_ keeps three slots past kCapacity, so CR, LF and the NUL fit even when Put has filled
  // the line.
  Buffer_[Length_++] = u'\r';
  Buffer_[Length_++] = u'\n';
  Buffer_[Length_] = 0;
  if (gConsole != nullptr) {
    gConsole->OutputString(gConsole, Buffer_);
  }
  // Reset so that the same Line can build the next line.
  Length_ = 0;
}

Line &Check(Line &Out, bool Passed) {
  if (Passed) {
    ++gPassed;
  } else {
    ++gFailed;
  }
  // Both prefixes are five characters long, so the text after them lines up.
  return Out.Text(Passed ? "ok   " : "FAIL ");
}

uint64_t ChecksPassed() { return gPassed; }
uint64_t ChecksFailed() { return gFailed; }
