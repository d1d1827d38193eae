// The walk a consumer makes over the data hub's records: GetNextRecord from
// count 0, then again with each count it hands back, until a call fails or
// hands back 0. For the driver's own declarations (EFI_DATA_HUB_PROTOCOL)
// and the test applications' peer ones alike (header only).
//
//   std::vector<uint64_t> Counts;
//   test_support::DrainRecords(Hub, &FilterEvent, [&](const auto *Record) {
//     Counts.push_back(Record->LogMonotonicCount);
//   });
#pragma once

#include <cstdint>
#include <type_traits>

#include "support/efi/base.h"

namespace test_support {

// The walk, each call made by Next(Count): it answers the record of a call
// that succeeded, or null for one that failed, and leaves the count handed
// back in Count. Take sees every record in turn; when it answers a bool,
// false ends the walk there.
template <typename NextCall, typename TakeRecord>
void DrainWith(NextCall &&Next, TakeRecord &&Take) {
  uint64_t Count = 0;
  do {
    auto *Record = Next(Count);
    if (Record == nullptr) {
      return;
    }
    if constexpr (std::is_same_v<decltype(Take(Record)), bool>) {
      if (!Take(Record)) {
        return;
      }
    } else {
      Take(Record);
    }
  } while (Count != 0);
}

namespace drain_detail {
// The record type that a hub's GetNextRecord hands out (declared only).
template <typename HubProtocol, typename Header>
Header *RecordOf(EFI_STATUS(EFIAPI *)(HubProtocol *, uint64_t *, EFI_EVENT *, Header **));
}  // namespace drain_detail

// The walk through Hub's own GetNextRecord, with the filter event at Filter
// (null: a walk of the standard classes without one).
template <typename HubProtocol, typename TakeRecord>
void DrainRecords(HubProtocol *Hub, EFI_EVENT *Filter, TakeRecord &&Take) {
  using Header = std::remove_pointer_t<decltype(drain_detail::RecordOf(Hub->GetNextRecord))>;
  DrainWith(
      [&](uint64_t &Count) -> Header * {
        Header *Record = nullptr;
        return EFI_ERROR(Hub->GetNextRecord(Hub, &Count, Filter, &Record)) ? nullptr : Record;
      },
      Take);
}

}  // namespace test_support
