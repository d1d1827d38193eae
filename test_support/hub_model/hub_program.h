// Programs of hub operations that run the same way on the driver and on the
// reference model. Besides top-level calls, a program arms notification
// scripts: each time an event's notification runs, it makes the next call of
// that event's script, so records are logged, filters come and go and walks
// are made from inside the hub's own signalling.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/efi/data_hub.h"

namespace hub_model {

// Event slots: real events, then the null event value, which the hub takes as
// a key like any other.
constexpr int kRealEvents = 4;
constexpr int kNullEventSlot = kRealEvents;
constexpr int kEventSlots = kRealEvents + 1;
// In a walk: no filter event. In a script: the event being notified.
constexpr int kNoFilter = -1;
constexpr int kSelf = -2;

// GUID choices for records, producers and filters; the last passes a null pointer.
constexpr int kGuidChoices = 3;
constexpr int kNullGuid = kGuidChoices;
extern const EFI_GUID kGuids[kGuidChoices];  // [0] is the all-zero GUID

// Data a Log passes: a pattern of at most this many bytes. A larger DataSize
// must be one the hub refuses before it reads anything.
constexpr uint32_t kMostDataBytes = 40;

enum class OpKind { Log, Next, Drain, Register, Unregister, Arm };
enum class CountFrom { Given, LastHandedBack };

struct Op {
  OpKind Kind = OpKind::Next;
  // Next, Drain: filter slot or kNoFilter; Register, Unregister, Arm: slot
  // (a negative one means slot 0). kSelf in a script.
  int Event = kNoFilter;
  uint64_t Class = 0;
  int Guid = 0;  // index into kGuids, or kNullGuid
  int Producer = 1;
  uint32_t DataSize = 0;
  uint8_t DataSeed = 0;
  bool NullData = false;
  CountFrom CountSource = CountFrom::Given;  // Next: where the count comes from
  uint64_t Count = 0;
  bool NullCount = false;
  bool NullRecord = false;
  std::shared_ptr<const Op> Reaction;  // Arm: the call appended to the event's script
  // In a script: the same notification goes on with the script's next call.
  bool ThenNext = false;
};

// What holds for the length of one top-level step, notifications included.
struct Conditions {
  bool LockHeld = false;
  bool PoolFails = false;
  EFI_STATUS PoolStatus = EFI_OUT_OF_RESOURCES;
};

struct Step {
  Op Call;
  Conditions When;
};

struct Program {
  // What GetNextHighMonotonicCount answers at start-up.
  uint32_t HighCount = 0;
  EFI_STATUS HighCountStatus = EFI_SUCCESS;
  // Calls that notifications may make per top-level step, so that scripts
  // which keep signalling each other come to an end.
  int NestedBudget = 6;
  // Calls a Drain makes at the most.
  size_t MostDrainSteps = 64;
  std::vector<Step> Steps;
};

// The count the hub's first record carries under Program's start-up.
uint64_t FirstCountOf(const Program &P);

// A random program of Length steps; the same arguments give the same program.
Program RandomProgram(uint64_t Seed, uint32_t HighCount, EFI_STATUS HighCountStatus, size_t Length);

}  // namespace hub_model
