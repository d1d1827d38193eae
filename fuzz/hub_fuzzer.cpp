// The data hub against its reference model. The input is decoded into a
// program: for each filter event a script of calls that its notification
// makes, one or several a run (so records are logged, filters registered and
// unregistered and walks made from inside the hub's own signalling), then a
// sequence of the four operations with hostile arguments, each possibly made
// while the hub lock is held elsewhere or while the pool refuses every
// allocation. The shared runner plays it on the driver and on the model and
// compares them after every step. A divergence aborts, as does any report of
// the substitute firmware (a RaiseTPL below the level, a pool guard
// overwritten, a block freed twice or kept): no sink is set, so its default
// one ends the run at the broken rule.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "test_support/hub_model/hub_comparison.h"

namespace {

using namespace hub_model;

constexpr int kMostOperations = 48;
constexpr int kMostScriptSteps = 3;
constexpr uint64_t kClasses[] = {0, 1, 2, 4, 8, 3, 0xF, 0x10, 0x30, 1ull << 63, 0xFFFFFFFFFFFFFFFF};
constexpr EFI_STATUS kPoolFailures[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR};

[[noreturn]] void Diverged(const std::string &What) {
  std::fprintf(stderr, "hub_fuzzer: divergence: %s\n", What.c_str());
  std::abort();
}

// One call with every argument it may need; FirstCount is the count of the
// hub's first record, around which named counts are drawn.
Op ReadCall(FuzzedDataProvider &Input, uint64_t FirstCount) {
  static constexpr OpKind Kinds[] = {OpKind::Log, OpKind::Next, OpKind::Drain, OpKind::Register, OpKind::Unregister};
  Op Call;
  Call.Kind = Kinds[Input.ConsumeIntegralInRange<int>(0, 4)];
  Call.Class = Input.PickValueInArray(kClasses);
  Call.Guid = Input.ConsumeIntegralInRange<int>(0, kNullGuid);
  Call.Producer = Input.ConsumeIntegralInRange<int>(0, 15) == 0 ? kNullGuid : 1;
  if (Input.ConsumeIntegralInRange<int>(0, 7) == 0) {
    // Just past the largest record: refused before a byte is read.
    Call.DataSize = UINT32_MAX - Input.ConsumeIntegralInRange<uint32_t>(0, 71);
  } else {
    Call.DataSize = Input.ConsumeIntegralInRange<uint32_t>(0, kMostDataBytes);
  }
  Call.NullData = Input.ConsumeIntegralInRange<int>(0, 15) == 0;
  // kSelf names the notified event in a script; at the top it means no filter, or slot 0.
  Call.Event = Input.ConsumeIntegralInRange<int>(kSelf, kEventSlots - 1);
  switch (Input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      Call.Count = 0;
      break;
    case 1:
      Call.CountSource = CountFrom::LastHandedBack;
      break;
    case 2:
      Call.Count = FirstCount + Input.ConsumeIntegralInRange<uint64_t>(0, 40);
      break;
    default:
      Call.Count = UINT64_MAX;
      break;
  }
  Call.NullCount = Input.ConsumeIntegralInRange<int>(0, 31) == 0;
  Call.NullRecord = Input.ConsumeIntegralInRange<int>(0, 31) == 0;
  return Call;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  Program Decoded;
  bool SeedFails = Input.ConsumeIntegralInRange<int>(0, 3) == 0;
  Decoded.HighCount = Input.ConsumeBool() ? Input.ConsumeIntegralInRange<uint32_t>(0, 2) : UINT32_MAX;
  Decoded.HighCountStatus = SeedFails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  uint64_t FirstCount = FirstCountOf(Decoded);
  Decoded.Steps.reserve(kRealEvents * kMostScriptSteps + kMostOperations);

  for (int Slot = 0; Slot < kRealEvents; ++Slot) {
    int Steps = Input.ConsumeIntegralInRange<int>(0, kMostScriptSteps);
    for (int Index = 0; Index < Steps; ++Index) {
      Step Arm;
      Arm.Call.Kind = OpKind::Arm;
      Arm.Call.Event = Slot;
      Op Reaction = ReadCall(Input, FirstCount);
      Reaction.ThenNext = Input.ConsumeBool();
      Arm.Call.Reaction = std::make_shared<Op>(Reaction);
      Decoded.Steps.push_back(Arm);
    }
  }
  for (int Index = 0; Index < kMostOperations && Input.remaining_bytes() > 0; ++Index) {
    Step Top;
    Top.Call = ReadCall(Input, FirstCount);
    Top.When.LockHeld = Input.ConsumeIntegralInRange<int>(0, 11) == 0;
    Top.When.PoolFails = Input.ConsumeIntegralInRange<int>(0, 7) == 0;
    Top.When.PoolStatus = Input.PickValueInArray(kPoolFailures);
    Decoded.Steps.push_back(Top);
  }

  Agreement Result = RunOnDriverAndModel(Decoded);
  if (!Result.Difference.empty()) {
    Diverged(Result.Difference);
  }
  return 0;
}
