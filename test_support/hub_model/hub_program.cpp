/*
 * Builds random programs from a seed. ProgramMaker draws each top-level step from one mt19937_64:
 * first a call kind from a roll of 100, then that call's arguments. Arming steps carry a script
 * call, and fault steps carry the conditions they run under. No draw depends on how calls turn
 * out, so a seed gives one program.
 */
#include "test_support/hub_model/hub_program.h"

#include <iterator>
#include <random>

namespace hub_model {

const EFI_GUID kGuids[kGuidChoices] = {
    {},
    {0x6D1E2A90, 0x4B7C, 0x4E21, {0x9F, 0x03, 0x1A, 0x5C, 0x77, 0xE2, 0x08, 0x31}},
    {0x0C93F5B2, 0x18A6, 0x47D9, {0x84, 0x6E, 0x3B, 0x90, 0x2D, 0x4F, 0xA1, 0x6C}},
};

uint64_t FirstCountOf(const Program &P) {
  // The start-up high count fills the upper 32 bits: HighCount 3 gives 3 << 32, which is
  // 12884901888. A failing status starts counts at 0.
  return EFI_ERROR(P.HighCountStatus) ? 0 : uint64_t{P.HighCount} << 32;
}

namespace {

// Draws the calls; each value depends only on the seed, never on outcomes.
class ProgramMaker {
 public:
  ProgramMaker(uint64_t Seed, uint64_t FirstCount) : Random_(Seed), FirstCount_(FirstCount) {}

  Step TopLevel() {
    Step Made;
    // Rolls 0–29 log, 30–47 walk once, 48–55 drain, 56–65 register, 66–71 unregister and 72–87 arm
    // a script. Rolls 88–99 repeat a log, registration or removal under a held lock or a failing
    // pool.
    uint64_t Roll = Pick(100);
    if (Roll < 30) {
      Made.Call = Log();
    } else if (Roll < 48) {
      Made.Call = Next(FilterOrNone());
    } else if (Roll < 56) {
      Made.Call = Simple(OpKind::Drain, FilterOrNone());
    } else if (Roll < 66) {
      Made.Call = Register(AnyEvent());
    } else if (Roll < 72) {
      Made.Call = Simple(OpKind::Unregister, AnyEvent());
    } else if (Roll < 88) {
      // A quarter of the scripts gain a drain of the notified filter's own records.
      Made.Call = Simple(OpKind::Arm, AnyEvent());
      Op Call = Roll < 84 ? Reaction() : Simple(OpKind::Drain, kSelf);
      Call.ThenNext = Chance(30);
      Made.Call.Reaction = std::make_shared<Op>(Call);
    } else {
      uint64_t Which = Pick(3);
      Made.Call = Which == 0 ? Log() : Which == 1 ? Register(AnyEvent()) : Simple(OpKind::Unregister, AnyEvent());
      static const EFI_STATUS PoolFailures[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR};
      // Rolls 88–93 hold the lock and 94–99 fail the pool; a pool status is drawn in both cases.
      Made.When.LockHeld = Roll < 94;
      Made.When.PoolFails = !Made.When.LockHeld;
      Made.When.PoolStatus = PoolFailures[Pick(3)];
    }
    return Made;
  }

 private:
  // Bound must be at least 1; the result lies in 0..Bound-1.
  uint64_t Pick(uint64_t Bound) { return std::uniform_int_distribution<uint64_t>(0, Bound - 1)(Random_); }
  bool Chance(int Percent) { return Pick(100) < static_cast<uint64_t>(Percent); }
  int AnyEvent() { return static_cast<int>(Pick(kEventSlots)); }
  int FilterOrNone() { return Chance(40) ? kNoFilter : AnyEvent(); }

  Op Simple(OpKind Kind, int Event) {
    Op Made;
    Made.Kind = Kind;
    Made.Event = Event;
    return Made;
  }

  Op Log() {
    static const uint64_t Classes[] = {0x1, 0x2, 0x4, 0x8, 0x3, 0xC, 0xF, 0x10, 0x30, 0x0, 0x8000000000000000ull};
    Op Made = Simple(OpKind::Log, kNoFilter);
    Made.Class = Classes[Pick(std::size(Classes))];
    Made.Guid = static_cast<int>(Pick(kGuidChoices));
    Made.Producer = static_cast<int>(Pick(kGuidChoices));
    Made.DataSize = static_cast<uint32_t>(Pick(9));
    Made.DataSeed = static_cast<uint8_t>(Pick(256));
    if (Chance(4)) {
      switch (Pick(4)) {
        case 0:
          Made.Guid = kNullGuid;
          break;
        case 1:
          Made.Producer = kNullGuid;
          break;
        case 2:
          Made.NullData = true;
          // This gives a null pointer with a non-zero size, which LogData must refuse.
          Made.DataSize = Made.DataSize == 0 ? 1 : Made.DataSize;
          break;
        // Example, with DataSize 2: 0xFFFFFFFF - 71 + 2, plus the 72-byte header, exceeds
        // UINT32_MAX by 3.
        default:
          // Just past the largest record: refused before a byte is read.
          Made.DataSize = 0xFFFFFFFFu - 71u + Made.DataSize;
          break;
      }
    }
    return Made;
  }

  Op Next(int Event) {
    Op Made = Simple(OpKind::Next, Event);
    uint64_t Roll = Pick(10);
    // Rolls 0–2 pass count 0 and 3–4 take the count last handed back. Rolls 5–8 pass a count
    // within 500 of the first record's count, and roll 9 passes any 64-bit value.
    Made.CountSource = Roll >= 3 && Roll < 5 ? CountFrom::LastHandedBack : CountFrom::Given;
    Made.Count = Roll < 3 ? 0 : Roll < 9 ? FirstCount_ + Pick(500) : Random_();
    if (Chance(3)) {
      (Chance(50) ? Made.NullCount : Made.NullRecord) = true;
    }
    return Made;
  }

  Op Register(int Event) {
    static const uint64_t Classes[] = {0, 0x1, 0x2, 0x4, 0x6, 0xF, 0x10, 0x30, ~uint64_t{0}};
    Op Made = Simple(OpKind::Register, Event);
    Made.Class = Classes[Pick(std::size(Classes))];
    // Unlike a Log's ordinary draw, a registration can draw kNullGuid directly.
    Made.Guid = static_cast<int>(Pick(kGuidChoices + 1));
    return Made;
  }

  Op Reaction() {
    // Two calls in six log; the others mostly aim at kSelf, the event being notified.
    switch (Pick(6)) {
      case 0:
      case 1:
        return Log();
      case 2:
        return Register(Chance(30) ? kSelf : AnyEvent());
      case 3:
        return Simple(OpKind::Unregister, Chance(50) ? kSelf : AnyEvent());
      case 4:
        return Next(Chance(70) ? kSelf : FilterOrNone());
      default:
        return Simple(OpKind::Drain, Chance(70) ? kSelf : FilterOrNone());
    }
  }

  std::mt19937_64 Random_;
  uint64_t FirstCount_;
};

}  // namespace

Program RandomProgram(uint64_t Seed, uint32_t HighCount, EFI_STATUS HighCountStatus, size_t Length) {
  Program Made;
  Made.HighCount = HighCount;
  Made.HighCountStatus = HighCountStatus;
  ProgramMaker Maker(Seed, FirstCountOf(Made));
  for (size_t Index = 0; Index < Length; ++Index) {
    Made.Steps.push_back(Maker.TopLevel());
  }
  return Made;
}

}  // namespace hub_model
