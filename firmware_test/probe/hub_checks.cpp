/*
 * Exercises the data hub found by LocateProtocol. It logs records with LogData, walks them back
 * with GetNextRecord, and registers five filter drivers whose signal events all run FilterNotify.
 * Each notification appends its filter's index to gSignalOrder and drains records into that
 * filter's Received list. CheckStep compares both with one step's expectations and then clears
 * them, so the steps must run in order and each expectation covers only what happened since the
 * previous CheckStep. gRecordsLogged and gRecordsDrained add up over all steps and are printed as
 * facts at the end.
 */
#include "firmware_test/probe/hub_checks.h"

#include "firmware_test/common/console.h"
#include "support/byte_compare.h"
#include "firmware_test/common/peer_protocols.h"
#include "support/service_tables.h"

namespace {

constexpr EFI_GUID kGuidOne = {0x6B1A3F10, 0x2C4D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
constexpr EFI_GUID kGuidTwo = {0x0F1E2D3C, 0x4B5A, 0x4968, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
constexpr EFI_GUID kProducer = {0x7A5E0B0E, 0x1F2E, 0x4D3C, {0x9B, 0x8A, 0x79, 0x68, 0x57, 0x46, 0x35, 0x24}};
// RawDataIs requires RecordSize to be exactly this plus the text length, and IsLogged also
// requires HeaderSize to equal it.
constexpr uint32_t kHeaderSize = 72;
// Capacity of every COUNTS list. The longest list expected here has 7 values ('late' draining
// 0-6).
constexpr uint32_t kMaxCounts = 16;
// Bounds the GetNextRecord calls in one Drain, so a hub that never reports an end cannot hold a
// notification forever. It is well above the 11 records logged in all.
constexpr uint32_t kDrainLimit = 40;

// A list of record counts (or filter numbers) to expect or observe.
struct COUNTS {
  uint32_t Length;
  uint64_t Values[kMaxCounts];
};

// What FilterNotify does for a filter after it drains. DrainsOnly does nothing more.
enum FILTER_ROLE : uint32_t {
  DrainsOnly,
  // Logs a PROGRESS_CODE "pong" record of GUID one after draining a "ping".
  LogsOnPing,
  // Unregisters its own filter on its second notification.
  UnregistersOnSecondSignal,
};

struct FILTER_PROBE {
  const char *Name;
  FILTER_ROLE Role;
  EFI_EVENT Event;
  // ForgetObservations never resets this, so the quitter's count spans steps: 1 at its
  // registration, 2 when record 7 is logged.
  uint64_t TotalSignals;
  COUNTS Received;
  // Keeps the logger to a single "pong", however many of its drains see the "ping".
  bool Pinged;
  // Starts as EFI_NOT_FOUND, so the record-7 step fails unless the quitter really unregistered
  // with EFI_SUCCESS.
  EFI_STATUS UnregisterStatus;
};

// Indexes into gFilters and the values stored in gSignalOrder and expected in each Order.
enum : uint32_t { kData, kGuidOneFilter, kLogger, kQuitter, kLate, kFilterCount };

// Entries must stay in the enum's order, because a filter's index is its position here.
FILTER_PROBE gFilters[kFilterCount] = {
    {"data", DrainsOnly, nullptr, 0, {}, false, EFI_NOT_FOUND},
    {"guid-one", DrainsOnly, nullptr, 0, {}, false, EFI_NOT_FOUND},
    {"logger", LogsOnPing, nullptr, 0, {}, false, EFI_NOT_FOUND},
    {"quitter", UnregistersOnSecondSignal, nullptr, 0, {}, false, EFI_NOT_FOUND},
    {"late", DrainsOnly, nullptr, 0, {}, false, EFI_NOT_FOUND},
};

// Set by RunHubChecks before any other use; the helpers dereference it without a check.
PEER_DATA_HUB_PROTOCOL *gHub;
// Filter numbers in the order their notifications ran.
COUNTS gSignalOrder;
uint64_t gRecordsLogged;
uint64_t gRecordsDrained;

// Adds Value at the end; a full list keeps what it has.
void Append(COUNTS *List, uint64_t Value) {
  if (List->Length < kMaxCounts) {
    List->Values[List->Length++] = Value;
  }
}

// Same length and the same values in the same order.
bool SameCounts(const COUNTS &A, const COUNTS &B) {
  if (A.Length != B.Length) {
    return false;
  }
  for (uint32_t Index = 0; Index < A.Length; ++Index) {
    if (A.Values[Index] != B.Values[Index]) {
      return false;
    }
  }
  return true;
}

// Length of a NUL-terminated ASCII text.
uint32_t TextLength(const char *Text) {
  uint32_t Length = 0;
  while (Text[Length] != '\0') {
    ++Length;
  }
  return Length;
}

// Logs Text as a record of Class and Guid from the probe's producer GUID.
EFI_STATUS LogRecord(uint64_t Class, const EFI_GUID &Guid, const char *Text) {
  EFI_GUID RecordGuid = Guid;
  EFI_GUID Producer = kProducer;
  // Only successful logs are counted, e.g. 11 at the end if every LogRecord succeeded.
  EFI_STATUS Status = gHub->LogData(gHub, &RecordGuid, &Producer, Class, const_cast<char *>(Text), TextLength(Text));
  if (!EFI_ERROR(Status)) {
    ++gRecordsLogged;
  }
  return Status;
}

// The record's raw data is exactly Text.
bool RawDataIs(const PEER_DATA_RECORD_HEADER *Record, const char *Text) {
  uint32_t Length = TextLength(Text);
  // For example, "ping" needs RecordSize 76 and its 4 bytes right after the header.
  return Record->RecordSize == kHeaderSize + Length &&
         CompareBytes(reinterpret_cast<const uint8_t *>(Record) + kHeaderSize, Text, Length) == 0;
}

// What a filter driver does on every signal: walk from count 0 with its
// event until the hub reports no further record.
void Drain(FILTER_PROBE *Filter) {
  // Count restarts at 0 on every drain. The expected lists still rely on the hub resuming a
  // registered filter past what it already drained, e.g. 'data' getting only 3 after 0,2.
  uint64_t Count = 0;
  bool SawPing = false;
  for (uint32_t Calls = 0; Calls < kDrainLimit; ++Calls) {
    PEER_DATA_RECORD_HEADER *Record = nullptr;
    EFI_STATUS Status = gHub->GetNextRecord(gHub, &Count, &Filter->Event, &Record);
    // An error or no record means nothing more for this filter, e.g. nothing new since its last
    // drain.
    if (EFI_ERROR(Status) || Record == nullptr) {
      break;
    }
    ++gRecordsDrained;
    Append(&Filter->Received, Record->LogMonotonicCount);
    SawPing = SawPing || RawDataIs(Record, "ping");
    // Count 0 after a record marks the last one, so the drain stops without another call.
    if (Count == 0) {
      break;
    }
  }
  // Logs from inside its own notification while LogData of "ping" is still signalling. The "pong"
  // then signals 'guid-one', which runs after this notification returns.
  if (Filter->Role == LogsOnPing && SawPing && !Filter->Pinged) {
    Filter->Pinged = true;
    LogRecord(PEER_CLASS_PROGRESS_CODE, kGuidOne, "pong");
  }
}

// Every filter's notification: note the order, drain, then play its role.
void EFIAPI FilterNotify(EFI_EVENT, void *Context) {
  auto *Filter = static_cast<FILTER_PROBE *>(Context);
  ++Filter->TotalSignals;
  // Pointer difference gives the filter's index, e.g. the quitter records 3.
  Append(&gSignalOrder, static_cast<uint64_t>(Filter - gFilters));
  Drain(Filter);
  // The first signal comes at registration and the second on record 7. Unregistering inside the
  // notification is what the record-7 step expects 'late' to survive.
  if (Filter->Role == UnregistersOnSecondSignal && Filter->TotalSignals == 2) {
    Filter->UnregisterStatus = gHub->UnregisterFilterDriver(gHub, Filter->Event);
  }
}

// Starts the next step with no notification and nothing drained.
void ForgetObservations() {
  // TotalSignals, Pinged and UnregisterStatus are kept across steps.
  gSignalOrder.Length = 0;
  for (FILTER_PROBE &Filter : gFilters) {
    Filter.Received.Length = 0;
  }
}

// Appends "[a,b,c]".
void PrintCounts(Line &Out, const COUNTS &List) {
  Out.Text("[");
  for (uint32_t Index = 0; Index < List.Length; ++Index) {
    // No separator before the first value, so {0,2} prints "[0,2]".
    Out.Text(Index == 0 ? "" : ",").Decimal(List.Values[Index]);
  }
  Out.Text("]");
}

// What a failed step saw, for the transcript.
void PrintObservations() {
  Line Out;
  Out.Text("     notified:");
  for (uint32_t Index = 0; Index < gSignalOrder.Length; ++Index) {
    Out.Text(" ").Text(gFilters[gSignalOrder.Values[Index]].Name);
  }
  Out.Text("; drained:");
  for (FILTER_PROBE &Filter : gFilters) {
    if (Filter.Received.Length != 0) {
      Out.Text(" ").Text(Filter.Name).Text(" ");
      PrintCounts(Out, Filter.Received);
    }
  }
  Out.End();
}

// The notifications since ForgetObservations ran in exactly Order, and each
// filter drained exactly its list in Drained (a filter left out drained
// nothing). With InAnyOrder the order of notifications is not judged.
bool CheckStep(const char *What, bool StatusesAsExpected, const COUNTS &Order, const COUNTS (&Drained)[kFilterCount],
               bool InAnyOrder = false) {
  // Folds the step's own call results into the verdict, so a failed LogData or Register fails the
  // step even when the notifications matched.
  bool Matches = StatusesAsExpected;
  if (InAnyOrder) {
    Matches = Matches && gSignalOrder.Length == Order.Length;
    // Only the count and the presence of each expected index are judged, e.g. observed
    // late,data,guid-one matches expected data,guid-one,late.
    for (uint32_t Index = 0; Index < Order.Length; ++Index) {
      bool Seen = false;
      for (uint32_t Other = 0; Other < gSignalOrder.Length; ++Other) {
        Seen = Seen || gSignalOrder.Values[Other] == Order.Values[Index];
      }
      Matches = Matches && Seen;
    }
  } else {
    Matches = Matches && SameCounts(gSignalOrder, Order);
  }
  for (uint32_t Index = 0; Index < kFilterCount; ++Index) {
    Matches = Matches && SameCounts(gFilters[Index].Received, Drained[Index]);
  }
  Line Out;
  Check(Out, Matches).Text("hub: ").Text(What).End();
  if (!Matches) {
    PrintObservations();
  }
  // Runs on pass and fail alike, so the next step always starts empty.
  ForgetObservations();
  return Matches;
}

// One signal event per filter, notified at TPL_CALLBACK.
bool CreateFilterEvents() {
  bool Created = true;
  for (FILTER_PROBE &Filter : gFilters) {
    // Each probe is its own context, which is how FilterNotify knows which filter was signalled. A
    // failure does not stop the loop, so every filter gets an attempt.
    EFI_STATUS Status =
        gBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FilterNotify, &Filter, &Filter.Event);
    Created = Created && !EFI_ERROR(Status);
  }
  return Created;
}

// Registers filter Which at TPL_CALLBACK; true on EFI_SUCCESS.
bool Register(uint32_t Which, uint64_t Class, const EFI_GUID *Guid) {
  // Null means any GUID; Copy is passed only when a GUID was given.
  EFI_GUID Copy = Guid != nullptr ? *Guid : EFI_GUID{};
  return gHub->RegisterFilterDriver(gHub, gFilters[Which].Event, TPL_CALLBACK, Class,
                                    Guid != nullptr ? &Copy : nullptr) == EFI_SUCCESS;
}

// The header and raw data are those of the record logged with Count.
bool IsLogged(const PEER_DATA_RECORD_HEADER *Record, uint64_t Count, uint64_t Class, const EFI_GUID &Guid,
              const char *Text) {
  EFI_GUID Producer = kProducer;
  EFI_GUID RecordGuid = Guid;
  // LogTime is judged only for a plausible month and year, not an exact time.
  return Record != nullptr && Record->Version == PEER_RECORD_VERSION &&
         Record->HeaderSize == kHeaderSize && RawDataIs(Record, Text) &&
         GuidsEqual(&Record->DataRecordGuid, &RecordGuid) && GuidsEqual(&Record->ProducerName, &Producer) &&
         Record->DataRecordClass == Class && Record->LogMonotonicCount == Count && Record->LogTime.Month >= 1 &&
         Record->LogTime.Month <= 12 && Record->LogTime.Year >= 2000;
}

// One expected record for CheckWalkWithoutFilter, listed in count order.
struct LOGGED {
  uint64_t Class;
  const EFI_GUID *Guid;
  const char *Text;
};

// Every record, walked without a filter from count 0, is the one logged with
// that count, and each call reports the next count (0 after the last).
void CheckWalkWithoutFilter(const LOGGED *Expected, uint32_t Total) {
  uint64_t Count = 0;
  uint32_t Seen = 0;
  bool Matches = true;
  for (; Seen < Total && Matches; ++Seen) {
    PEER_DATA_RECORD_HEADER *Record = nullptr;
    // A null event is a plain walk that keeps no resume point.
    EFI_STATUS Status = gHub->GetNextRecord(gHub, &Count, nullptr, &Record);
    const LOGGED &Entry = Expected[Seen];
    // Seen doubles as the expected count, so the records must come back 0 to Total-1 in log order.
    // With 11 records, the one at 10 must leave Count at 0.
    Matches = Status == EFI_SUCCESS && IsLogged(Record, Seen, Entry.Class, *Entry.Guid, Entry.Text) &&
              Count == (Seen + 1 < Total ? Seen + 1 : 0);
  }
  Line Out;
  Check(Out, Matches && Seen == Total)
      .Text("hub: a walk without a filter returns all ")
      .Decimal(Total)
      .Text(" records in order, counts from 0, with header, GUIDs, class, time and raw data as logged")
      .End();
}

}  // namespace

void RunHubChecks() {
  Line Out;
  void *Interface = nullptr;
  EFI_STATUS Status = gBootServices->LocateProtocol(&PEER_DATA_HUB_PROTOCOL::Guid, nullptr, &Interface);
  gHub = static_cast<PEER_DATA_HUB_PROTOCOL *>(Interface);
  Check(Out, !EFI_ERROR(Status) && gHub != nullptr).Text("hub: LocateProtocol(data hub) status ").Status(Status).End();
  // Only a missing interface stops the checks; a failing status with an interface goes on.
  if (gHub == nullptr) {
    return;
  }
  bool Created = CreateFilterEvents();
  Check(Out, Created).Text("hub: CreateEvent with a notification function for five filter drivers").End();
  // Without events none of the filter steps can run.
  if (!Created) {
    return;
  }

  uint64_t Count = 0;
  // Anything but null, so that the check sees the hub clear it.
  PEER_DATA_RECORD_HEADER *Record = reinterpret_cast<PEER_DATA_RECORD_HEADER *>(&Count);
  // Must run before any LogData, while the hub is still empty.
  Status = gHub->GetNextRecord(gHub, &Count, nullptr, &Record);
  Check(Out, Status == EFI_NOT_FOUND && Record == nullptr && Count == 0)
      .Text("hub: an empty hub answers a start with EFI_NOT_FOUND, no record, count 0")
      .End();

  const COUNTS None{};
  // Short-circuits: after a failed log the rest are skipped, and the step fails through its status
  // argument.
  bool Logged = LogRecord(PEER_CLASS_DATA, kGuidOne, "alpha") == EFI_SUCCESS &&
                LogRecord(PEER_CLASS_DEBUG, kGuidTwo, "beta") == EFI_SUCCESS &&
                LogRecord(PEER_CLASS_DATA, kGuidTwo, "gamma") == EFI_SUCCESS;
  CheckStep("log records 0-2 (DATA, DEBUG, DATA) with no filter registered", Logged, None,
            {None, None, None, None, None});

  // Registration both notifies and drains at once. Record 1, DEBUG, is outside the class mask.
  CheckStep("register 'data' (class DATA, any GUID): notified at once, drains 0,2", Register(kData, 0x4, nullptr),
            {1, {kData}}, {{2, {0, 2}}, None, None, None, None});
  CheckStep("register 'guid-one' (class 0, GUID one): drains 0,1,2, the GUID plays no part in the walk",
            Register(kGuidOneFilter, 0, &kGuidOne), {1, {kGuidOneFilter}}, {None, {3, {0, 1, 2}}, None, None, None});
  // Record 3 has GUID two, so the GUID-one filter is not signalled.
  CheckStep("log 3 (DATA, GUID two): 'data' resumes past 2 and drains 3; 'guid-one' is not notified",
            LogRecord(PEER_CLASS_DATA, kGuidTwo, "delta") == EFI_SUCCESS, {1, {kData}},
            {{1, {3}}, None, None, None, None});
  // Notified only for the GUID-one record 4, yet its walk also returns 3 from its resume point.
  CheckStep("log 4 (ERROR, GUID one): 'guid-one' resumes and drains 3,4",
            LogRecord(PEER_CLASS_ERROR, kGuidOne, "epsilon") == EFI_SUCCESS, {1, {kGuidOneFilter}},
            {None, {2, {3, 4}}, None, None, None});
  CheckStep("register 'logger' (class ERROR): drains its one record 4 and keeps no resume point",
            Register(kLogger, PEER_CLASS_ERROR, nullptr), {1, {kLogger}},
            {None, None, {1, {4}}, None, None});
  // "ping" matches only the logger's class. The "pong" it logs signals 'guid-one', whose
  // notification runs after the logger's at the same TPL.
  CheckStep(
      "log 5 (ERROR 'ping'): 'logger' starts over with 4,5 and logs 6 (PROGRESS 'pong', GUID one) from its "
      "notification, which 'guid-one' then drains as 5,6",
      LogRecord(PEER_CLASS_ERROR, kGuidTwo, "ping") == EFI_SUCCESS, {2, {kLogger, kGuidOneFilter}},
      {None, {2, {5, 6}}, {2, {4, 5}}, None, None});
  CheckStep("register 'quitter' (class DATA|PROGRESS): drains 0,2,3,6", Register(kQuitter, 0xC, nullptr),
            {1, {kQuitter}}, {None, None, None, {4, {0, 2, 3, 6}}, None});
  CheckStep("register 'late' (class 0, any GUID): drains 0-6", Register(kLate, 0, nullptr), {1, {kLate}},
            {None, None, None, None, {7, {0, 1, 2, 3, 4, 5, 6}}});
  // Record 7 matches every filter but the logger. The quitter drains 7, unregisters inside
  // LogData, and 'late' still follows.
  CheckStep(
      "log 7 (DATA, GUID one): notified in registration order; 'quitter' unregisters itself inside LogData and "
      "'late' after it is still notified",
      LogRecord(PEER_CLASS_DATA, kGuidOne, "zeta") == EFI_SUCCESS &&
          gFilters[kQuitter].UnregisterStatus == EFI_SUCCESS,
      {4, {kData, kGuidOneFilter, kQuitter, kLate}}, {{1, {7}}, {1, {7}}, None, {1, {7}}, {1, {7}}});

  EFI_EVENT QuitterEvent = gFilters[kQuitter].Event;
  // A second unregister of the same event. Then a fresh walk from count 0 with that event must be
  // refused.
  Status = gHub->UnregisterFilterDriver(gHub, QuitterEvent);
  Count = 0;
  EFI_STATUS WalkStatus = gHub->GetNextRecord(gHub, &Count, &QuitterEvent, &Record);
  Check(Out, Status == EFI_NOT_FOUND && WalkStatus == EFI_INVALID_PARAMETER)
      .Text("hub: after it unregistered, 'quitter' unregisters again with ")
      .Status(Status)
      .Text(" and walks with ")
      .Status(WalkStatus)
      .End();

  // No remaining filter but 'late' matches a PROGRESS record with GUID two, and the quitter is
  // gone.
  CheckStep("log 8 (PROGRESS, GUID two): only 'late' is notified, drains 8",
            LogRecord(PEER_CLASS_PROGRESS_CODE, kGuidTwo, "eta") == EFI_SUCCESS, {1, {kLate}},
            {None, None, None, None, {1, {8}}});
  // Called directly because Register reports only EFI_SUCCESS.
  CheckStep("register 'data' a second time: EFI_ALREADY_STARTED, no notification",
            gHub->RegisterFilterDriver(gHub, gFilters[kData].Event, TPL_CALLBACK, 0x4, nullptr) ==
                EFI_ALREADY_STARTED,
            None, {None, None, None, None, None});

  // Notifications wait while the level is raised, so each filter drains once
  // for both records when it comes down.
  EFI_TPL Old = gBootServices->RaiseTPL(TPL_CALLBACK);
  Logged = LogRecord(PEER_CLASS_DATA, kGuidTwo, "theta") == EFI_SUCCESS &&
           LogRecord(PEER_CLASS_DATA, kGuidOne, "iota") == EFI_SUCCESS;
  // Taken before RestoreTPL, proving that no notification ran while the level was raised.
  bool NoneYet = gSignalOrder.Length == 0;
  gBootServices->RestoreTPL(Old);
  // 'guid-one' is signalled only by the GUID-one record 10, but it walks from its resume point
  // after 7 and drains 8,9,10.
  CheckStep("log 9, 10 (DATA) at TPL_CALLBACK: one notification each after RestoreTPL; 'data' drains 9,10, "
            "'guid-one' 8,9,10, 'late' 9,10",
            Logged && NoneYet, {3, {kData, kGuidOneFilter, kLate}}, {{2, {9, 10}}, {3, {8, 9, 10}}, None, None, {2, {9, 10}}},
            true);

  // Log order, including "pong" logged from the logger's notification as record 6.
  const LOGGED All[] = {
      {PEER_CLASS_DATA, &kGuidOne, "alpha"},           {PEER_CLASS_DEBUG, &kGuidTwo, "beta"},
      {PEER_CLASS_DATA, &kGuidTwo, "gamma"},           {PEER_CLASS_DATA, &kGuidTwo, "delta"},
      {PEER_CLASS_ERROR, &kGuidOne, "epsilon"},        {PEER_CLASS_ERROR, &kGuidTwo, "ping"},
      {PEER_CLASS_PROGRESS_CODE, &kGuidOne, "pong"},   {PEER_CLASS_DATA, &kGuidOne, "zeta"},
      {PEER_CLASS_PROGRESS_CODE, &kGuidTwo, "eta"},    {PEER_CLASS_DATA, &kGuidTwo, "theta"},
      {PEER_CLASS_DATA, &kGuidOne, "iota"},
  };
  CheckWalkWithoutFilter(All, sizeof(All) / sizeof(All[0]));

  bool Unregistered = true;
  for (uint32_t Index = 0; Index < kFilterCount; ++Index) {
    // The quitter already unregistered, but all five events are closed.
    if (Index != kQuitter) {
      Unregistered = Unregistered && gHub->UnregisterFilterDriver(gHub, gFilters[Index].Event) == EFI_SUCCESS;
    }
    gBootServices->CloseEvent(gFilters[Index].Event);
  }
  Check(Out, Unregistered).Text("hub: the four remaining filters unregister with EFI_SUCCESS").End();

  // console_lines.FACT
  Out.Text("fact records-logged ").Decimal(gRecordsLogged).End();
  // Counts every record delivered to any filter, repeats included, so it exceeds the number
  // logged.
  Out.Text("fact records-drained ").Decimal(gRecordsDrained).End();
}
