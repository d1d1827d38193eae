// A plain reference model of the data hub, written from its rules rather
// than from its code: records in a vector, each walk over "the records of
// the mask" as the records whose class meets the mask, in order, filters in
// a vector in registration order.
// It knows nothing of pool blocks or links beyond what callers can observe,
// so host tests and fuzzers can drive it beside the real driver and compare.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "support/efi/data_hub.h"

namespace hub_model {

// Stands for a filter driver's event; the model only compares and signals it.
using EventKey = uint64_t;

struct ModelRecord {
  uint64_t Count;
  uint64_t Class;
  EFI_GUID Guid;
  EFI_GUID Producer;
  std::vector<uint8_t> Data;
};

// A registered filter as callers can tell it.
struct ModelFilter {
  EventKey Event;
  uint64_t Class;  // 0 at registration is kept as the four standard classes
  EFI_GUID Guid;
  uint64_t ResumeCount;
};

// Everything observable of a hub between two operations.
struct HubState {
  uint64_t NextCount = 0;
  std::vector<ModelRecord> Records;  // oldest first
  std::vector<ModelFilter> Filters;  // the registered ones, in registration order
  // Pool blocks the hub keeps: one per record and one per filter entry ever linked.
  size_t KeptBlocks = 0;
};

// What a GetNextRecord call leaves in the caller's out-arguments.
struct NextOutcome {
  EFI_STATUS Status;
  bool RecordWritten;
  // Index into Records(), or nullopt when null was written.
  std::optional<size_t> Record;
  bool CountWritten;
  uint64_t Count;
};

class HubModel {
 public:
  // Called for each event the hub signals, in order; it may call back into the model.
  using SignalFunction = std::function<void(EventKey)>;

  HubModel(uint64_t FirstCount, SignalFunction Signal);
  // Takes up where a hub stands, with no operation under way.
  HubModel(const HubState &State, SignalFunction Signal);

  // Conditions outside the hub: its lock held by someone else, and a pool that refuses every allocation.
  void SetLockHeldElsewhere(bool Held) { LockHeldElsewhere_ = Held; }
  void SetPoolExhausted(bool Exhausted) { PoolExhausted_ = Exhausted; }

  // A null pointer stands for a null argument; Data may be null with a non-zero size.
  EFI_STATUS LogData(const EFI_GUID *Guid, const EFI_GUID *Producer, uint64_t Class, const uint8_t *Data,
                     uint32_t DataSize);
  // CountIn null: a null MonotonicCount; RecordGiven false: a null Record.
  NextOutcome GetNextRecord(const uint64_t *CountIn, const EventKey *Filter, bool RecordGiven);
  EFI_STATUS RegisterFilterDriver(EventKey Event, uint64_t Class, const EFI_GUID *Guid);
  EFI_STATUS UnregisterFilterDriver(EventKey Event);

  // The cursor scan over the records of Mask: the one counted *Count, or the
  // first when *Count is 0, with *Count moved to the count of the next one
  // (0 at the end). Nullopt, and *Count left alone, when there is none.
  std::optional<size_t> FindNextRecord(uint64_t Mask, uint64_t *Count) const;

  const std::vector<ModelRecord> &Records() const { return Records_; }
  uint64_t NextCount() const { return NextCount_; }
  // The registered filters, in registration order, one at a time: a
  // comparison made after every step need not copy them.
  size_t RegisteredFilterCount() const { return RegistrationOrder_.size(); }
  ModelFilter RegisteredFilterAt(size_t Position) const;
  size_t KeptBlocks() const;
  // The resume point of the registered filter of Event, or nullopt.
  std::optional<uint64_t> ResumeCount(EventKey Event) const;
  // Leaves out the first RecordsFrom records.
  HubState State(size_t RecordsFrom = 0) const;

 private:
  static constexpr size_t kEnd = SIZE_MAX;
  struct Filter {
    EventKey Event;
    uint64_t Class;
    EFI_GUID Guid;
    uint64_t ResumeCount;
    bool Registered;
    // Once unregistered: the filter that followed it then (kEnd for none).
    // A signalling walk that stands on it, or comes to it, goes on there.
    size_t FollowerAtRemoval;
  };

  std::optional<size_t> RegisteredFilter(EventKey Event) const;
  size_t FilterAfter(size_t Index) const;
  // The first record of Mask at or after index From, or kEnd.
  size_t NextOfMask(uint64_t Mask, size_t From) const;

  uint64_t NextCount_;
  SignalFunction Signal_;
  bool LockHeldElsewhere_ = false;
  bool PoolExhausted_ = false;
  std::vector<ModelRecord> Records_;
  std::vector<Filter> Filters_;           // every entry ever linked, oldest first
  std::vector<size_t> RegistrationOrder_;  // the registered ones, as indices into Filters_
  // Entries that a hub taken up from its state had unlinked before.
  size_t EarlierUnlinkedEntries_ = 0;
};

}  // namespace hub_model
