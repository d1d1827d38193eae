// Line output on the firmware console and the tally of an application's checks.
// Every line goes out whole, so the host can read the transcript line by line.
// Each kind of line the host reads, and its format, is listed in
// firmware_test/console_lines.py; a line added or changed here changes there.
#pragma once

#include "support/efi/system_table.h"

// Remembers the console that every line is printed on.
void ConsoleAttach(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut);

// Builds one line in a fixed buffer and prints it, with "\r\n", on End().
class Line {
 public:
  Line() = default;
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;

  // Appends ASCII text, a decimal number or a hex number with "0x".
  Line &Text(const char *Ascii);
  Line &Decimal(uint64_t Value);
  Line &Hex(uint64_t Value);
  // A status as its name and its hex value, e.g. "EFI_NOT_FOUND (0x800000000000000e)";
  // a code without a name here is shown in hex alone.
  Line &Status(EFI_STATUS Value);
  // Prints the line and leaves the builder empty.
  void End();

 private:
  // Appends one character; a full line drops the rest.
  void Put(char Character);

  static constexpr uint32_t kCapacity = 200;
  CHAR16 Buffer_[kCapacity + 3];
  uint32_t Length_ = 0;
};

// Starts the line of one check (console_lines.CHECK): "ok   " or "FAIL " and counts it.
// The caller names the check and adds what the host may want to see.
Line &Check(Line &Out, bool Passed);
// The tally of Check() so far.
uint64_t ChecksPassed();
uint64_t ChecksFailed();
