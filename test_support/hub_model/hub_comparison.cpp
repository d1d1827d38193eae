/*
 * Runs one Program on the recordpost data hub driver and on HubModel side by side, and reports the
 * first step where they part. Side replays each step's call, and the scripted calls that
 * notifications of the filter events make, noting every call, signal and notification as a
 * TraceLine. DriverSide drives the real hub on a fresh substitute firmware; ModelSide drives the
 * model and dispatches its signals itself. After each step RunOnDriverAndModel compares the two
 * traces, checks the driver for faults the model cannot describe, then compares states, putting
 * them into words only once they differ.
 */
#include "test_support/hub_model/hub_comparison.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "substitute/guid.h"
#include "substitute/substitute_firmware.h"
#include "support/container_of.h"
#include "test_support/fresh_hub.h"
#include "test_support/hub_lock.h"

namespace hub_model {
namespace {

using substitute::SameGuid;

// Size of the fixed header before each record's data; a record's data length is its RecordSize
// less this.
constexpr uint32_t kHeaderSize = sizeof(EFI_DATA_RECORD_HEADER);

// Lowercase hex with no prefix; 24 characters hold the at most sixteen digits of a 64-bit value
// and the terminator.
std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%" PRIx64, Value);
  return Text;
}

// Index of the first of kGuids equal to Guid, or -1 for any other, so GUIDs compare and print as
// small numbers.
int GuidChoice(const EFI_GUID &Guid) {
  for (int Index = 0; Index < kGuidChoices; ++Index) {
    if (SameGuid(Guid, kGuids[Index])) {
      return Index;
    }
  }
  return -1;
}

// The inverse of GuidChoice for the ops: the choice kNullGuid passes a null pointer rather than a
// GUID.
const EFI_GUID *GuidOf(int Choice) { return Choice == kNullGuid ? nullptr : &kGuids[Choice]; }

// A record as a walk hands it out, or what was written in its place. Kept as
// numbers and put into words only when the two sides differ: a fuzzer
// compares millions of these.
struct RecordView {
  // Unwritten: the caller's record pointer was left as it was; Null: null was written there; Held:
  // a record came back and the fields below describe it.
  enum Shape : uint8_t { Unwritten, Null, Held };
  Shape Is = Unwritten;
  uint64_t Count = 0;
  uint64_t Class = 0;
  int Guid = 0;
  int Producer = 0;
  size_t Size = 0;
  // Stands in for the data bytes so a view stays small; where state is checked, the full bytes are
  // compared as well.
  uint32_t Hash = 0;
  bool operator==(const RecordView &) const = default;
};

RecordView ViewRecord(uint64_t Count, uint64_t Class, const EFI_GUID &Guid, const EFI_GUID &Producer,
                      const uint8_t *Data, size_t Size) {
  // Starts from a fixed offset and, for each byte, XORs it in and multiplies by a fixed prime,
  // wrapping at 32 bits; empty data keeps the starting value.
  uint32_t Hash = 2166136261u;
  for (size_t Index = 0; Index < Size; ++Index) {
    Hash = (Hash ^ Data[Index]) * 16777619u;
  }
  // GUIDs outside kGuids all become -1, so two different unlisted GUIDs look the same here.
  return {RecordView::Held, Count, Class, GuidChoice(Guid), GuidChoice(Producer), Size, Hash};
}

RecordView ViewRecord(const ModelRecord &Record) {
  return ViewRecord(Record.Count, Record.Class, Record.Guid, Record.Producer, Record.Data.data(), Record.Data.size());
}

std::string DescribeRecord(const RecordView &Record) {
  if (Record.Is != RecordView::Held) {
    return Record.Is == RecordView::Null ? "null" : "unwritten";
  }
  char Text[128];
  std::snprintf(Text, sizeof Text, "record %" PRIx64 " class %" PRIx64 " guid %d producer %d size %zu hash %08x",
                Record.Count, Record.Class, Record.Guid, Record.Producer, Record.Size, Record.Hash);
  return Text;
}

// A GetNextRecord call as both sides can tell it.
struct Seen {
  // CountAfter is what the caller's count held after the call, or 0 when no count pointer was
  // passed.
  EFI_STATUS Status;
  RecordView Record;
  uint64_t CountAfter;
};

// One line of a step's trace: a call and its result, a signal or a
// notification. Path names the notifications it happened inside, one event
// slot (plus one) per four bits, the innermost lowest.
struct TraceLine {
  enum Kind : uint8_t { Log, Next, Register, Unregister, Notify, Signal, LockHeld };
  // Built in Notified: inside a notification of E0 that runs inside one of E1, Path is 0x21.
  uint64_t Path = 0;
  Kind What = Log;
  int Slot = 0;  // Next: the filter slot, or kNoFilter
  uint64_t Class = 0;
  int Guid = 0;
  int Producer = 0;
  uint64_t Size = 0;
  // NullCount: the call had no count pointer, so CountIn means nothing; RecordGiven: the call had
  // a record pointer.
  bool NullCount = false;
  bool RecordGiven = false;
  uint64_t CountIn = 0;
  EFI_STATUS Status = 0;
  RecordView Record;
  uint64_t CountAfter = 0;
  // The two traces are compared with this line by line, so both sides must fill every field the
  // same way.
  bool operator==(const TraceLine &) const = default;
};

std::string Render(const TraceLine &Line) {
  std::string Text;
  int Depth = 0;
  // Depth is the number of hex digits up to the highest nonzero one, one per nested notification.
  for (uint64_t Rest = Line.Path; Rest != 0; Rest >>= 4) {
    ++Depth;
  }
  for (int Level = Depth - 1; Level >= 0; --Level) {
    // Outermost first: Path 0x21 has Depth 2; Level 1 gives digit 2 and so E1, Level 0 gives digit
    // 1 and so E0, making "E1: E0: ".
    Text += "E" + std::to_string(static_cast<int>((Line.Path >> (4 * Level)) & 0xF) - 1) + ": ";
  }
  std::string Slot = std::to_string(Line.Slot);
  switch (Line.What) {
    case TraceLine::Log:
      return Text + "log class " + Hex(Line.Class) + " guid " + std::to_string(Line.Guid) + " producer " +
             std::to_string(Line.Producer) + " size " + Hex(Line.Size) + " -> " + Hex(Line.Status);
    case TraceLine::Next:
      return Text + "next " + (Line.NullCount ? "null" : Hex(Line.CountIn)) +
             (Line.Slot >= 0 ? " filter E" + Slot : "") + (Line.RecordGiven ? "" : " no record") + " -> " +
             Hex(Line.Status) + " " + DescribeRecord(Line.Record) + " count " + Hex(Line.CountAfter);
    case TraceLine::Register:
      return Text + "register E" + Slot + " class " + Hex(Line.Class) + " guid " + std::to_string(Line.Guid) +
             " -> " + Hex(Line.Status);
    case TraceLine::Unregister:
      return Text + "unregister E" + Slot + " -> " + Hex(Line.Status);
    case TraceLine::Notify:
      return Text + "notify E" + Slot;
    case TraceLine::Signal:
      return Text + "signal E" + Slot;
    case TraceLine::LockHeld:
      return Text + "the hub lock was held between steps";
  }
  return Text;
}

// One implementation of the hub, run step by step. The trace collects, for
// the current step, results, signals and notifications in the order they happen.
class Side {
 public:
  explicit Side(const Program &P) : Program_(P) { Trace.reserve(32); }
  virtual ~Side() = default;

  // Budget_ is refilled for each step and shared by every notification the step sets off, so
  // scripts that signal each other stop after NestedBudget calls in all. The conditions wrap the
  // whole step, its notifications included.
  void RunStep(const Step &Each) {
    Budget_ = Program_.NestedBudget;
    Impose(Each.When);
    Run(Each.Call, kNoFilter);
    Lift(Each.When);
  }

  // Leaves out the first RecordsFrom records.
  virtual HubState State(size_t RecordsFrom) = 0;

  std::vector<TraceLine> Trace;
  // Counts the scripted calls that notifications made; RunOnDriverAndModel reports the driver
  // side's count.
  size_t NestedCalls = 0;

 protected:
  virtual void Impose(const Conditions &When) = 0;
  virtual void Lift(const Conditions &When) = 0;
  virtual EFI_STATUS Log(const EFI_GUID *Guid, const EFI_GUID *Producer, uint64_t Class, const uint8_t *Data,
                         uint32_t Size) = 0;
  // FilterSlot kNoFilter: a walk without a filter event.
  virtual Seen Next(uint64_t *Count, int FilterSlot, bool RecordGiven) = 0;
  virtual EFI_STATUS Register(int Slot, uint64_t Class, const EFI_GUID *Guid) = 0;
  virtual EFI_STATUS Unregister(int Slot) = 0;
  // Stamps each line with the notification nesting current when it is noted.
  void Note(TraceLine Line) {
    Line.Path = Path_;
    Trace.push_back(Line);
  }
  void NoteSlot(TraceLine::Kind What, int Slot) {
    TraceLine Line;
    Line.What = What;
    Line.Slot = Slot;
    Note(Line);
  }

  // A notification of Slot runs: it makes the next call of that event's
  // script, and the ones after it while they say so.
  void Notified(int Slot) {
    NoteSlot(TraceLine::Notify, Slot);
    // The script is reached through a reference to the vector, and Call below is copied out of it
    // before Run, because an Arm op can grow this very script.
    const std::vector<Op> &Script = Scripts_[Slot];
    uint64_t Outer = Path_;
    // Each four bits hold the slot plus one, so slot 0 still shows as a nonzero digit; slot 2
    // inside an outer Path of 0x1 gives 0x13.
    Path_ = (Path_ << 4) | static_cast<uint64_t>(Slot + 1);
    for (bool More = true; More;) {
      // Turns_ persists across steps and advances on every pass, so scripts cycle: with two ops,
      // turns 0, 1, 2 pick ops 0, 1, 0.
      uint64_t Turn = Turns_[Slot]++;
      // An empty script or a spent budget ends the notification once it has been noted, which
      // bounds recursion through signals.
      if (Script.empty() || Budget_ == 0) {
        break;
      }
      Budget_ -= 1;
      NestedCalls += 1;
      Op Call = Script[Turn % Script.size()];
      Run(Call, Slot);
      // ThenNext lets one notification run several consecutive ops of its script.
      More = Call.ThenNext;
    }
    // Restored so that lines noted after the notification carry the outer path.
    Path_ = Outer;
  }

  uint64_t Path_ = 0;

 private:
  void Run(const Op &Call, int Self) {
    // kSelf names the event whose notification runs the op; at the top level Self is kNoFilter.
    int Event = Call.Event == kSelf ? Self : Call.Event;
    int Slot = Event < 0 ? 0 : Event;
    switch (Call.Kind) {
      case OpKind::Log: {
        uint8_t Data[kMostDataBytes];
        // Byte Index is the low eight bits of DataSeed * 31 + Index * 7, so seed 1 gives 31, 38,
        // 45.
        size_t Filled = Call.DataSize < kMostDataBytes ? Call.DataSize : kMostDataBytes;
        for (size_t Index = 0; Index < Filled; ++Index) {
          Data[Index] = static_cast<uint8_t>(Call.DataSeed * 31 + Index * 7);
        }
        TraceLine Line;
        Line.What = TraceLine::Log;
        Line.Status = Log(GuidOf(Call.Guid), GuidOf(Call.Producer), Call.Class,
                          Call.NullData ? nullptr : Data, Call.DataSize);
        Line.Class = Call.Class;
        Line.Guid = Call.Guid;
        Line.Producer = Call.Producer;
        Line.Size = Call.DataSize;
        Note(Line);
        break;
      }
      case OpKind::Next: {
        // LastHandedBack reuses the count the previous walk left, which is kept across steps, so a
        // program can resume a walk later.
        uint64_t Count = Call.CountSource == CountFrom::LastHandedBack ? LastCount_ : Call.Count;
        Walk(Call.NullCount ? nullptr : &Count, Event, !Call.NullRecord);
        break;
      }
      case OpKind::Drain: {
        uint64_t Count = 0;
        // An error or a handed-back count of 0 ends the walk, and MostDrainSteps caps it; every
        // call is traced through Walk.
        for (size_t Steps = 0; Steps < Program_.MostDrainSteps; ++Steps) {
          Seen Result = Walk(&Count, Event, true);
          if (EFI_ERROR(Result.Status) || Result.CountAfter == 0) {
            break;
          }
        }
        break;
      }
      case OpKind::Register: {
        TraceLine Line;
        Line.What = TraceLine::Register;
        Line.Status = Register(Slot, Call.Class, GuidOf(Call.Guid));
        Line.Slot = Slot;
        Line.Class = Call.Class;
        Line.Guid = Call.Guid;
        Note(Line);
        break;
      }
      case OpKind::Unregister:
      {
        TraceLine Line;
        Line.What = TraceLine::Unregister;
        Line.Status = Unregister(Slot);
        Line.Slot = Slot;
        Note(Line);
      }
        break;
      case OpKind::Arm:
        // Arm adds a reaction to the event's script and makes no hub call, so it leaves no trace
        // line.
        if (Call.Reaction) {
          Scripts_[Slot].push_back(*Call.Reaction);
        }
        break;
    }
  }

  // Every GetNextRecord of either side passes through here, which notes the call and keeps the
  // count it handed back for LastHandedBack.
  Seen Walk(uint64_t *Count, int FilterSlot, bool RecordGiven) {
    TraceLine Line;
    Line.What = TraceLine::Next;
    Line.NullCount = Count == nullptr;
    Line.CountIn = Count != nullptr ? *Count : 0;
    Seen Result = Next(Count, FilterSlot, RecordGiven);
    Line.Slot = FilterSlot >= 0 ? FilterSlot : kNoFilter;
    Line.RecordGiven = RecordGiven;
    Line.Status = Result.Status;
    Line.Record = Result.Record;
    Line.CountAfter = Result.CountAfter;
    Note(Line);
    LastCount_ = Result.CountAfter;
    return Result;
  }

  const Program &Program_;
  std::vector<Op> Scripts_[kEventSlots];
  uint64_t Turns_[kEventSlots] = {};
  int Budget_ = 0;
  uint64_t LastCount_ = 0;
};

// The driver on a fresh substitute firmware, its filter events real events
// at TPL_CALLBACK. The signals the hub sends are taken from a hook on SignalEvent.
class DriverSide : public Side {
 public:
  // Order matters: the monotonic count and its injected status must be set before StartFreshHub,
  // since start-up reads them. A failure in set-up is kept in StartProblem_ and reported instead
  // of running steps.
  explicit DriverSide(const Program &P) : Side(P) {
    Firmware_.AcceptLiveBlocks();
    Firmware_.SetHighMonotonicCount(P.HighCount);
    Firmware_.InjectFailure(substitute::Service::GetNextHighMonotonicCount, 1, P.HighCountStatus);
    for (int Slot = 0; Slot < kRealEvents; ++Slot) {
      // Each event's context points at its Listener inside this object, so Notify can route back
      // to Notified with the slot; the object must not move once it is built.
      Listeners_[Slot] = {this, Slot};
      EFI_STATUS Status = Firmware_.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &DriverSide::Notify,
                                                                &Listeners_[Slot], &Events_[Slot]);
      // A later CreateEvent failure overwrites an earlier one, so only the last is reported.
      if (EFI_ERROR(Status)) {
        StartProblem_ = "CreateEvent failed: " + Hex(Status);
      }
    }
    // The null event slot holds a null event, so its register, unregister and walk calls hand the
    // hub a null event.
    Events_[kNullEventSlot] = nullptr;
    test_support::StartedHub Started = test_support::StartFreshHub(Firmware_);
    Hub_ = Started.Hub;
    if (Started.Status != EFI_SUCCESS || Hub_ == nullptr) {
      StartProblem_ = "the hub did not start: " + Hex(Started.Status);
    }
    // The firmware runs a Before hook as it takes the call, ahead of any
    // notification the signal sets off, so each signal lands in its place in
    // the trace. Nothing else here reads the call log, so it stays off.
    Firmware_.SetCallLogging(false);
    SignalWatch_ = Firmware_.Before(substitute::Service::SignalEvent, [this](const substitute::CallRecord &Call) {
      NoteSlot(TraceLine::Signal, SlotOf(Call.SignalEvent().Event));
    });
  }

  const std::string &StartProblem() const { return StartProblem_; }

  HubState State(size_t RecordsFrom) override {
    // Event keys are slot numbers, matching the keys the model uses.
    return ObserveHub(gHubInstance, [this](EFI_EVENT Event) { return static_cast<EventKey>(SlotOf(Event)); },
                      Firmware_.LiveBlockCount(), RecordsFrom);
  }

  // Whether the hub holds what Model does, the records before RecordsFrom
  // left out: FirstStateDifference's test, read in place on both sides so
  // that a step that agrees copies nothing.
  bool Agrees(const HubModel &Model, size_t RecordsFrom) const {
    const HUB_INSTANCE &Hub = gHubInstance;
    // The cheapest checks come first: the next log count and the live pool block count.
    if (Hub.NextLogCount != Model.NextCount() || Firmware_.LiveBlockCount() != Model.KeptBlocks()) {
      return false;
    }
    const std::vector<ModelRecord> &Expected = Model.Records();
    size_t Position = 0;
    // Position counts every record, skipped ones included, so it ends as the driver's total.
    for (LIST_LINK *Link = Hub.RecordList.Forward; Link != &Hub.RecordList; Link = Link->Forward, ++Position) {
      if (Position < RecordsFrom) {
        continue;
      }
      if (Position >= Expected.size()) {
        return false;
      }
      const EFI_DATA_RECORD_HEADER *Header = CONTAINER_OF(Link, HUB_RECORD_ENTRY, Link)->Record;
      const ModelRecord &Record = Expected[Position];
      // A RecordSize below the header size counts as no data rather than wrapping.
      size_t Size = Header->RecordSize >= kHeaderSize ? Header->RecordSize - kHeaderSize : 0;
      if (Header->LogMonotonicCount != Record.Count || Header->DataRecordClass != Record.Class ||
          GuidChoice(Header->DataRecordGuid) != GuidChoice(Record.Guid) ||
          GuidChoice(Header->ProducerName) != GuidChoice(Record.Producer) || Size != Record.Data.size() ||
          !std::equal(Record.Data.begin(), Record.Data.end(), reinterpret_cast<const uint8_t *>(Header + 1))) {
        return false;
      }
    }
    // Counts are compared only past RecordsFrom: with RecordsFrom 3, a driver count of 2 and a
    // model count of 3 both give 3 here; the closing call with RecordsFrom 0 compares the totals.
    if (std::max(Position, RecordsFrom) != std::max(Expected.size(), RecordsFrom)) {
      return false;
    }
    size_t Filters = 0;
    for (LIST_LINK *Link = Hub.FilterList.Forward; Link != &Hub.FilterList; Link = Link->Forward, ++Filters) {
      if (Filters >= Model.RegisteredFilterCount()) {
        return false;
      }
      const HUB_FILTER_ENTRY *Filter = CONTAINER_OF(Link, HUB_FILTER_ENTRY, Link);
      ModelFilter Each = Model.RegisteredFilterAt(Filters);
      // Filters must match the model's in list order, by event slot, class, GUID choice and resume
      // count.
      if (static_cast<EventKey>(SlotOf(Filter->FilterEvent)) != Each.Event || Filter->FilterClass != Each.Class ||
          GuidChoice(Filter->FilterDataRecordGuid) != GuidChoice(Each.Guid) ||
          Filter->ResumeCount != Each.ResumeCount) {
        return false;
      }
    }
    // A driver holding fewer filters than the model also disagrees.
    return Filters == Model.RegisteredFilterCount();
  }

  // What the model does not describe but the driver must keep between steps:
  // record headers as written, the lock free and the level restored.
  std::string Faults() {
    std::string Found;
    for (LIST_LINK *Link = gHubInstance.RecordList.Forward; Link != &gHubInstance.RecordList; Link = Link->Forward) {
      HUB_RECORD_ENTRY *Entry = CONTAINER_OF(Link, HUB_RECORD_ENTRY, Link);
      const EFI_DATA_RECORD_HEADER *Header = Entry->Record;
      // Each header must sit right after its list entry and keep the expected version and header
      // size, with a RecordSize at least the header size.
      if (Header != reinterpret_cast<EFI_DATA_RECORD_HEADER *>(Entry + 1) || Header->Version != 0x0100 ||
          Header->HeaderSize != kHeaderSize || Header->RecordSize < kHeaderSize) {
        Found += "malformed header of record " + Hex(Header->LogMonotonicCount) + "\n";
      }
    }
    // Checked after Lift, so a lock still held here means the step left it taken.
    if (!test_support::HubLockIsFree(gHubInstance)) {
      Found += "the hub lock is still held\n";
    }
    // Notifications run at TPL_CALLBACK; after a step the level must be back at TPL_APPLICATION.
    if (Firmware_.CurrentTpl() != TPL_APPLICATION) {
      Found += "the task priority level is " + Hex(Firmware_.CurrentTpl()) + "\n";
    }
    return Found;
  }

 protected:
  void Impose(const Conditions &When) override {
    // A lock that cannot be taken was already held when the step began. The LockHeld line then
    // appears only on the driver's trace, so the traces differ and the step is reported.
    if (When.LockHeld && EFI_ERROR(test_support::HoldHubLock(gHubInstance))) {
      NoteSlot(TraceLine::LockHeld, 0);
    }
    if (When.PoolFails) {
      // For the rest of the step AllocatePool fails with PoolStatus, until Lift's ClearFailures
      // removes the injection.
      Firmware_.InjectFailure(substitute::Service::AllocatePool, 1, When.PoolStatus, UINT64_MAX);
    }
  }
  void Lift(const Conditions &When) override {
    Firmware_.ClearFailures();
    if (When.LockHeld) {
      test_support::ReleaseHubLock(gHubInstance);
    }
  }
  EFI_STATUS Log(const EFI_GUID *Guid, const EFI_GUID *Producer, uint64_t Class, const uint8_t *Data,
                 uint32_t Size) override {
    return Hub_->LogData(Hub_, const_cast<EFI_GUID *>(Guid), const_cast<EFI_GUID *>(Producer), Class,
                         const_cast<uint8_t *>(Data), Size);
  }
  Seen Next(uint64_t *Count, int FilterSlot, bool RecordGiven) override {
    // A pointer value the hub would not write, left in the record variable so that a call which
    // writes nothing can be told from one that writes null.
    auto *const Unwritten = reinterpret_cast<EFI_DATA_RECORD_HEADER *>(uintptr_t{0x5A5A5A5A});
    EFI_DATA_RECORD_HEADER *Record = Unwritten;
    // The filter event goes by address, as GetNextRecord takes it; the null event slot passes the
    // address of a null event.
    EFI_EVENT Filter = FilterSlot >= 0 ? Events_[FilterSlot] : nullptr;
    EFI_STATUS Status =
        Hub_->GetNextRecord(Hub_, Count, FilterSlot >= 0 ? &Filter : nullptr, RecordGiven ? &Record : nullptr);
    // The count is read after the call, so a call that leaves it untouched hands back the count it
    // was given.
    Seen Result{Status, {}, Count != nullptr ? *Count : 0};
    if (Record == nullptr) {
      Result.Record.Is = RecordView::Null;
    } else if (Record != Unwritten) {
      size_t Size = Record->RecordSize >= kHeaderSize ? Record->RecordSize - kHeaderSize : 0;
      Result.Record = ViewRecord(Record->LogMonotonicCount, Record->DataRecordClass, Record->DataRecordGuid,
                                     Record->ProducerName, reinterpret_cast<const uint8_t *>(Record + 1), Size);
    }
    return Result;
  }
  EFI_STATUS Register(int Slot, uint64_t Class, const EFI_GUID *Guid) override {
    // All filters register at TPL_CALLBACK, the level of the events themselves.
    return Hub_->RegisterFilterDriver(Hub_, Events_[Slot], TPL_CALLBACK, Class, const_cast<EFI_GUID *>(Guid));
  }
  EFI_STATUS Unregister(int Slot) override { return Hub_->UnregisterFilterDriver(Hub_, Events_[Slot]); }

 private:
  struct Listener {
    DriverSide *Owner;
    int Slot;
  };
  // The firmware's notification callback: its context is the Listener set up for the event.
  static void EFIAPI Notify(EFI_EVENT, void *Context) {
    auto *Self = static_cast<Listener *>(Context);
    Self->Owner->Notified(Self->Slot);
  }
  // A linear search of all slots: an event not among them gives -1, and a null event gives the
  // first slot that holds null.
  int SlotOf(EFI_EVENT Event) const {
    for (int Slot = 0; Slot < kEventSlots; ++Slot) {
      if (Events_[Slot] == Event) {
        return Slot;
      }
    }
    return -1;
  }

  substitute::SubstituteFirmware Firmware_;
  EFI_DATA_HUB_PROTOCOL *Hub_ = nullptr;
  EFI_EVENT Events_[kEventSlots] = {};
  Listener Listeners_[kRealEvents] = {};
  std::string StartProblem_;
  // Released before the firmware it watches goes.
  substitute::ServiceHook SignalWatch_;
};

// The model, with the firmware's dispatch of events at one notification
// level written out: a signal made outside any notification runs it at once,
// then every one that became pending meanwhile, oldest first; a signal made
// inside a notification only marks the event pending, once; the null event
// is no event, and signalling it runs nothing.
class ModelSide : public Side {
 public:
  // The model's signals come back through Signal, which plays the firmware's dispatch.
  explicit ModelSide(const Program &P)
      : Side(P), Model_(FirstCountOf(P), [this](EventKey Key) { Signal(static_cast<int>(Key)); }) {}

  HubState State(size_t RecordsFrom) override { return Model_.State(RecordsFrom); }
  const HubModel &Model() const { return Model_; }

 protected:
  void Impose(const Conditions &When) override {
    // The model is told the same conditions that the driver side imposes on the firmware and the
    // lock.
    Model_.SetLockHeldElsewhere(When.LockHeld);
    Model_.SetPoolExhausted(When.PoolFails);
  }
  void Lift(const Conditions &) override {
    Model_.SetLockHeldElsewhere(false);
    Model_.SetPoolExhausted(false);
  }
  EFI_STATUS Log(const EFI_GUID *Guid, const EFI_GUID *Producer, uint64_t Class, const uint8_t *Data,
                 uint32_t Size) override {
    return Model_.LogData(Guid, Producer, Class, Data, Size);
  }
  Seen Next(uint64_t *Count, int FilterSlot, bool RecordGiven) override {
    EventKey Key = static_cast<EventKey>(FilterSlot);
    NextOutcome Outcome = Model_.GetNextRecord(Count, FilterSlot >= 0 ? &Key : nullptr, RecordGiven);
    // The count is written only when the model says the call writes it, matching a driver call
    // that leaves it untouched.
    if (Count != nullptr && Outcome.CountWritten) {
      *Count = Outcome.Count;
    }
    Seen Result{Outcome.Status, {}, Count != nullptr ? *Count : 0};
    // RecordWritten without a record index means null was written; without RecordWritten the view
    // stays Unwritten, as with the driver side's sentinel.
    if (Outcome.RecordWritten) {
      Result.Record.Is = RecordView::Null;
      if (Outcome.Record) Result.Record = ViewRecord(Model_.Records()[*Outcome.Record]);
    }
    return Result;
  }
  EFI_STATUS Register(int Slot, uint64_t Class, const EFI_GUID *Guid) override {
    return Model_.RegisterFilterDriver(static_cast<EventKey>(Slot), Class, Guid);
  }
  EFI_STATUS Unregister(int Slot) override { return Model_.UnregisterFilterDriver(static_cast<EventKey>(Slot)); }

 private:
  void Signal(int Slot) {
    // Every signal is traced, even one that then runs nothing, just as the driver side's
    // SignalEvent hook traces each call.
    NoteSlot(TraceLine::Signal, Slot);
    // A null event runs nothing, and an event already pending is not queued twice.
    if (Slot == kNullEventSlot || Pending_[Slot]) {
      return;
    }
    Pending_[Slot] = true;
    Queue_.push_back(Slot);
    // Inside a notification a signal only queues; the outermost loop below runs it.
    if (Depth_ > 0) {
      return;
    }
    // Pending is cleared before the event's notification runs, so the event can be signalled again
    // from inside it and run once more. If E0's notification signals E1 and then E0, both queue;
    // after E0 finishes, E1 runs, then E0.
    while (!Queue_.empty()) {
      int Next = Queue_.front();
      Queue_.erase(Queue_.begin());
      Pending_[Next] = false;
      Depth_ += 1;
      Notified(Next);
      Depth_ -= 1;
    }
  }

  HubModel Model_;
  bool Pending_[kEventSlots] = {};
  std::vector<int> Queue_;
  int Depth_ = 0;
};

std::string Lines(const std::vector<TraceLine> &Trace) {
  std::string Text;
  for (const TraceLine &Line : Trace) {
    Text += "    " + Render(Line) + "\n";
  }
  return Text;
}

// The first thing in which the driver's state differs from the model's, or "".
std::string FirstStateDifference(const HubState &Driver, const HubState &Model) {
  // Checks go in a fixed order, and only the first difference is reported.
  if (Driver.NextCount != Model.NextCount) {
    return "next count: driver " + Hex(Driver.NextCount) + ", model " + Hex(Model.NextCount);
  }
  if (Driver.Records.size() != Model.Records.size()) {
    return "records: driver " + std::to_string(Driver.Records.size()) + ", model " +
           std::to_string(Model.Records.size());
  }
  for (size_t Index = 0; Index < Driver.Records.size(); ++Index) {
    RecordView Held = ViewRecord(Driver.Records[Index]);
    RecordView Expected = ViewRecord(Model.Records[Index]);
    // The data bytes are compared too, since two different payloads can share a hash.
    if (!(Held == Expected) || Driver.Records[Index].Data != Model.Records[Index].Data) {
      return "record " + std::to_string(Index) + ": driver " + DescribeRecord(Held) + ", model " +
             DescribeRecord(Expected);
    }
  }
  // The filters are put into words only when they differ as the words would.
  auto SameFilter = [](const ModelFilter &A, const ModelFilter &B) {
    return A.Event == B.Event && A.Class == B.Class && GuidChoice(A.Guid) == GuidChoice(B.Guid) &&
           A.ResumeCount == B.ResumeCount;
  };
  bool FiltersAgree = Driver.Filters.size() == Model.Filters.size() &&
                      std::equal(Driver.Filters.begin(), Driver.Filters.end(), Model.Filters.begin(), SameFilter);
  if (!FiltersAgree) {
    std::string HeldFilters, ExpectedFilters;
    // Builds the driver's and the model's filter lists in one loop, each into its own text.
    for (const auto &[Filters, Text] : {std::pair{&Driver.Filters, &HeldFilters}, {&Model.Filters, &ExpectedFilters}}) {
      for (const ModelFilter &Each : *Filters) {
        *Text += " E" + std::to_string(Each.Event) + " class " + Hex(Each.Class) + " guid " +
                 std::to_string(GuidChoice(Each.Guid)) + " resume " + Hex(Each.ResumeCount) + ";";
      }
    }
    return "filters: driver" + HeldFilters + "\n  model" + ExpectedFilters;
  }
  if (Driver.KeptBlocks != Model.KeptBlocks) {
    return "pool blocks kept: driver " + std::to_string(Driver.KeptBlocks) + ", model " +
           std::to_string(Model.KeptBlocks);
  }
  // Empty when the described parts agree, even if Agrees found a difference; the caller reports
  // that case with its own message.
  return {};
}

std::string StateDifference(const HubState &Driver, const HubState &Model) {
  std::string Found = FirstStateDifference(Driver, Model);
  return Found.empty() ? Found : Found + "\n";
}

}  // namespace

// Copies the records past the first RecordsFrom and every filter, mapping each filter's event to a
// key with KeyOf. LiveBlocks comes from the caller, since the hub does not hold it.
HubState ObserveHub(const HUB_INSTANCE &Hub, const std::function<EventKey(EFI_EVENT)> &KeyOf, size_t LiveBlocks,
                    size_t RecordsFrom) {
  HubState State;
  State.NextCount = Hub.NextLogCount;
  size_t Position = 0;
  for (LIST_LINK *Link = Hub.RecordList.Forward; Link != &Hub.RecordList; Link = Link->Forward) {
    // Position counts skipped records too, so RecordsFrom counts from the head of the list.
    if (Position++ < RecordsFrom) {
      continue;
    }
    const EFI_DATA_RECORD_HEADER *Header = CONTAINER_OF(Link, HUB_RECORD_ENTRY, Link)->Record;
    const auto *Data = reinterpret_cast<const uint8_t *>(Header + 1);
    size_t Size = Header->RecordSize >= kHeaderSize ? Header->RecordSize - kHeaderSize : 0;
    State.Records.push_back({Header->LogMonotonicCount, Header->DataRecordClass, Header->DataRecordGuid,
                             Header->ProducerName, std::vector<uint8_t>(Data, Data + Size)});
  }
  for (LIST_LINK *Link = Hub.FilterList.Forward; Link != &Hub.FilterList; Link = Link->Forward) {
    const HUB_FILTER_ENTRY *Filter = CONTAINER_OF(Link, HUB_FILTER_ENTRY, Link);
    State.Filters.push_back(
        {KeyOf(Filter->FilterEvent), Filter->FilterClass, Filter->FilterDataRecordGuid, Filter->ResumeCount});
  }
  State.KeptBlocks = LiveBlocks;
  return State;
}

// Driver and model run the same Program; a driver that fails to start is reported before any step
// runs.
Agreement RunOnDriverAndModel(const Program &P) {
  Agreement Result;
  DriverSide Driver(P);
  if (!Driver.StartProblem().empty()) {
    Result.Difference = Driver.StartProblem();
    return Result;
  }
  ModelSide Model(P);
  // Records that agreed once are compared again only at the end: a step
  // compares the rest of the state and the records logged since.
  size_t RecordsAgreed = 0;
  // Stops after the first step that finds a difference.
  for (size_t Index = 0; Index < P.Steps.size() && Result.Difference.empty(); ++Index) {
    Driver.RunStep(P.Steps[Index]);
    Model.RunStep(P.Steps[Index]);
    std::string Found;
    // Traces are compared first, then driver faults are gathered, and state is compared only when
    // both are clean.
    if (Driver.Trace != Model.Trace) {
      Found = "the calls went differently\n";
    }
    Found += Driver.Faults();
    // Agrees reads in place; only when it disagrees are both states copied and described.
    if (Found.empty() && !Driver.Agrees(Model.Model(), RecordsAgreed)) {
      Found = StateDifference(Driver.State(RecordsAgreed), Model.State(RecordsAgreed));
      if (Found.empty()) {
        Found = "the hub's state differs from the model's where the description does not look\n";
      }
    }
    // The records the model holds after this step count as agreed, so the next step compares only
    // records logged after them.
    RecordsAgreed = Model.Model().Records().size();
    if (!Found.empty()) {
      Result.Difference = "step " + std::to_string(Index) + ": " + Found + "  driver:\n" + Lines(Driver.Trace) +
                          "  model:\n" + Lines(Model.Trace);
    }
    // Traces cover one step each; clearing them keeps every report to its own step.
    Driver.Trace.clear();
    Model.Trace.clear();
  }
  // The records the step checks skipped are compared here, all of them from position 0.
  if (Result.Difference.empty() && !Driver.Agrees(Model.Model(), 0)) {
    std::string Found = StateDifference(Driver.State(0), Model.State(0));
    Result.Difference = "at the end: " + (Found.empty() ? "the state differs where the description does not look\n" : Found);
  }
  // Only the driver side's count of nested calls is reported.
  Result.NestedCalls = Driver.NestedCalls;
  return Result;
}

}  // namespace hub_model
