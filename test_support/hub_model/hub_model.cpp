/*
 * Implements the reference hub with plain vectors. LogData appends a record with the next count,
 * then walks the registered filters and signals each one whose classes and GUID meet the record.
 * GetNextRecord scans the records of a class mask by count and moves a filter's resume point.
 * Registration and removal edit RegistrationOrder_, while Filters_ keeps every entry ever linked,
 * so a removed entry can still lead a disturbed walk on. Signal_ may call straight back into any
 * of these methods.
 */
#include "test_support/hub_model/hub_model.h"

#include <algorithm>

#include "substitute/guid.h"

namespace hub_model {
namespace {

constexpr uint64_t kStandardClasses = 0xF;
constexpr uint64_t kHeaderSize = 72;

using substitute::SameGuid;

}  // namespace

HubModel::HubModel(uint64_t FirstCount, SignalFunction Signal) : NextCount_(FirstCount), Signal_(std::move(Signal)) {}

// Filters taken from a state all count as registered, in their listed order. Blocks the state kept
// beyond its records and filters become earlier unlinked entries, so KeptBlocks reports the same
// total. For example, KeptBlocks 7 with 3 records and 2 filters gives 2; a smaller total clamps to
// 0.
HubModel::HubModel(const HubState &State, SignalFunction Signal)
    : NextCount_(State.NextCount), Signal_(std::move(Signal)), Records_(State.Records) {
  for (const ModelFilter &Each : State.Filters) {
    Filters_.push_back({Each.Event, Each.Class, Each.Guid, Each.ResumeCount, true, kEnd});
    RegistrationOrder_.push_back(Filters_.size() - 1);
  }
  size_t Known = Records_.size() + Filters_.size();
  EarlierUnlinkedEntries_ = State.KeptBlocks > Known ? State.KeptBlocks - Known : 0;
}

HubState HubModel::State(size_t RecordsFrom) const {
  HubState State;
  State.NextCount = NextCount_;
  if (RecordsFrom < Records_.size()) {
    State.Records.assign(Records_.begin() + static_cast<ptrdiff_t>(RecordsFrom), Records_.end());
  }
  State.Filters.reserve(RegistrationOrder_.size());
  for (size_t Position = 0; Position < RegistrationOrder_.size(); ++Position) {
    State.Filters.push_back(RegisteredFilterAt(Position));
  }
  State.KeptBlocks = KeptBlocks();
  return State;
}

ModelFilter HubModel::RegisteredFilterAt(size_t Position) const {
  const Filter &Each = Filters_[RegistrationOrder_[Position]];
  return {Each.Event, Each.Class, Each.Guid, Each.ResumeCount};
}

size_t HubModel::KeptBlocks() const { return Records_.size() + Filters_.size() + EarlierUnlinkedEntries_; }

std::optional<size_t> HubModel::RegisteredFilter(EventKey Event) const {
  for (size_t Index : RegistrationOrder_) {
    if (Filters_[Index].Event == Event) {
      return Index;
    }
  }
  return std::nullopt;
}

// A registered entry leads to the next one in RegistrationOrder_, or to kEnd when it is last. An
// unregistered entry leads to where it pointed when it was removed; that entry may itself have
// been removed since, and then leads on in turn.
size_t HubModel::FilterAfter(size_t Index) const {
  if (!Filters_[Index].Registered) {
    return Filters_[Index].FollowerAtRemoval;
  }
  auto Position = std::find(RegistrationOrder_.begin(), RegistrationOrder_.end(), Index);
  return Position + 1 == RegistrationOrder_.end() ? kEnd : *(Position + 1);
}

size_t HubModel::NextOfMask(uint64_t Mask, size_t From) const {
  for (size_t Index = From; Index < Records_.size(); ++Index) {
    if ((Records_[Index].Class & Mask) != 0) {
      return Index;
    }
  }
  return kEnd;
}

// Example, with records counted 5 (class 1), 6 (class 2) and 7 (class 1) and Mask 1: *Count 0
// answers index 0 and sets *Count to 7. *Count 7 answers index 2 and sets it to 0. *Count 6 is
// outside the mask and answers nullopt.
std::optional<size_t> HubModel::FindNextRecord(uint64_t Mask, uint64_t *Count) const {
  for (size_t Index = NextOfMask(Mask, 0); Index != kEnd; Index = NextOfMask(Mask, Index + 1)) {
    if (*Count == 0 || Records_[Index].Count == *Count) {
      size_t Following = NextOfMask(Mask, Index + 1);
      *Count = Following != kEnd ? Records_[Following].Count : 0;
      return Index;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> HubModel::ResumeCount(EventKey Event) const {
  auto Index = RegisteredFilter(Event);
  return Index ? std::optional<uint64_t>(Filters_[*Index].ResumeCount) : std::nullopt;
}

EFI_STATUS HubModel::LogData(const EFI_GUID *Guid, const EFI_GUID *Producer, uint64_t Class, const uint8_t *Data,
                             uint32_t DataSize) {
  if (Guid == nullptr || Producer == nullptr || (Data == nullptr && DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (kHeaderSize + DataSize > UINT32_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  if (LockHeldElsewhere_) {
    return EFI_ACCESS_DENIED;
  }
  if (PoolExhausted_) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Every refusal comes before this line, so a refused call uses up no count.
  Records_.push_back({NextCount_++, Class, *Guid, *Producer, std::vector<uint8_t>(Data, Data + DataSize)});
  // Notifications may log more records, so the walk keeps its own copy.
  const EFI_GUID RecordGuid = *Guid;

  // Each filter is tested when the walk reaches it; the walk moves on only
  // after the signal, so filters added meanwhile are reached, filters removed
  // ahead of it are not, and one removed under it still leads on. A removed
  // filter that the walk comes to through such a lead is passed unsignalled.
  const EFI_GUID AnyGuid{};
  size_t Position = RegistrationOrder_.empty() ? kEnd : RegistrationOrder_.front();
  while (Position != kEnd) {
    // This is a copy because Signal_ may register a filter, and so grow Filters_, while a
    // reference into it would still be held.
    Filter Current = Filters_[Position];
    if (Current.Registered && (Current.Class & Class) != 0 &&
        (SameGuid(Current.Guid, AnyGuid) || SameGuid(Current.Guid, RecordGuid))) {
      Signal_(Current.Event);
    }
    Position = FilterAfter(Position);
  }
  return EFI_SUCCESS;
}

NextOutcome HubModel::GetNextRecord(const uint64_t *CountIn, const EventKey *FilterEvent, bool RecordGiven) {
  // Refusals write neither out-argument.
  NextOutcome Untouched{EFI_INVALID_PARAMETER, false, std::nullopt, false, 0};
  if (CountIn == nullptr || !RecordGiven) {
    return Untouched;
  }
  std::optional<size_t> FilterIndex;
  uint64_t Mask = kStandardClasses;
  if (FilterEvent != nullptr) {
    FilterIndex = RegisteredFilter(*FilterEvent);
    if (!FilterIndex) {
      return Untouched;
    }
    Mask = Filters_[*FilterIndex].Class;
  }
  // A resume: the record at the resume point counts as read.
  if (FilterIndex && *CountIn == 0 && Filters_[*FilterIndex].ResumeCount != 0) {
    Filter &Resuming = Filters_[*FilterIndex];
    // Example, with filter records counted 5, 7 and 9 and ResumeCount 5: Point is 5, the result is
    // 7, After is 9, and ResumeCount moves to 9. With ResumeCount 9 there is no result, so the
    // record at 9 is written with count 0 and ResumeCount stays, and later resumes answer the
    // same.
    size_t Point = NextOfMask(Mask, 0);
    while (Point != kEnd && Records_[Point].Count != Resuming.ResumeCount) {
      Point = NextOfMask(Mask, Point + 1);
    }
    if (Point == kEnd) {
      // A resume point names a record of the filter's classes, and records stay.
      return {EFI_NOT_FOUND, true, std::nullopt, true, Resuming.ResumeCount};
    }
    size_t Result = NextOfMask(Mask, Point + 1);
    if (Result == kEnd) {
      return {EFI_NOT_FOUND, true, Point, true, 0};
    }
    size_t Following = NextOfMask(Mask, Result + 1);
    uint64_t After = Following != kEnd ? Records_[Following].Count : 0;
    // At the last record After is 0, so the resume point rests on the record just read instead of
    // dropping to 0.
    Resuming.ResumeCount = After != 0 ? After : Records_[Result].Count;
    return {EFI_SUCCESS, true, Result, true, After};
  }

  uint64_t After = *CountIn;
  std::optional<size_t> Found = FindNextRecord(Mask, &After);
  if (!Found) {
    return {EFI_NOT_FOUND, true, std::nullopt, true, *CountIn};
  }
  // Only a filtered walk that has a record after this one moves the resume point; reaching the end
  // keeps the old one.
  if (FilterIndex && After != 0) {
    Filters_[*FilterIndex].ResumeCount = After;
  }
  return {EFI_SUCCESS, true, Found, true, After};
}

EFI_STATUS HubModel::RegisterFilterDriver(EventKey Event, uint64_t Class, const EFI_GUID *Guid) {
  // The entry is obtained first, so a full pool wins over every other refusal.
  if (PoolExhausted_) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (LockHeldElsewhere_) {
    return EFI_ACCESS_DENIED;
  }
  if (RegisteredFilter(Event)) {
    return EFI_ALREADY_STARTED;
  }
  Filters_.push_back({Event, Class != 0 ? Class : kStandardClasses, Guid != nullptr ? *Guid : EFI_GUID{}, 0, true, kEnd});
  RegistrationOrder_.push_back(Filters_.size() - 1);
  // The new filter is signalled before the call returns, and Signal_ may already call back in.
  Signal_(Event);
  return EFI_SUCCESS;
}

EFI_STATUS HubModel::UnregisterFilterDriver(EventKey Event) {
  // Removal allocates nothing, so a full pool does not affect it.
  if (LockHeldElsewhere_) {
    return EFI_ACCESS_DENIED;
  }
  std::optional<size_t> Index = RegisteredFilter(Event);
  if (!Index) {
    return EFI_NOT_FOUND;
  }
  // The follower is taken before the entry leaves RegistrationOrder_, because FilterAfter finds it
  // there.
  Filters_[*Index].FollowerAtRemoval = FilterAfter(*Index);
  Filters_[*Index].Registered = false;
  RegistrationOrder_.erase(std::find(RegistrationOrder_.begin(), RegistrationOrder_.end(), *Index));
  return EFI_SUCCESS;
}

}  // namespace hub_model
