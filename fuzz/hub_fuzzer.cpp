// The data hub against its reference model. The input is a sequence of the
// four operations (hostile arguments included), each possibly made while the
// hub lock is held elsewhere or while the pool refuses every allocation,
// and for each of three filter events a script of operations that its
// notification function runs whenever the event is signalled, so records are
// logged, filters registered and unregistered and walks made from inside
// LogData's and RegisterFilterDriver's signalling. Each operation runs on the
// driver (under the substitute firmware) and then on the model; the two must
// leave the same trace of results, signals and notifications, and the same
// records, counts, filters, pool blocks, lock and task priority level.
#include <fuzzer/FuzzedDataProvider.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recordpost/entry_point.h"
#include "recordpost/hub_instance.h"
#include "substitute/substitute_firmware.h"
#include "support/container_of.h"
#include "tests/recordpost/hub_model.h"

namespace {

using substitute::Service;

[[noreturn]] void Diverged(const std::string &What) {
  std::fprintf(stderr, "hub_fuzzer: divergence: %s\n", What.c_str());
  std::abort();
}

// Three real filter events and, in the last slot, the null event value,
// which the hub takes as a key like any other.
constexpr int kRealEvents = 3;
constexpr int kEventSlots = kRealEvents + 1;
constexpr int kNullEventSlot = kRealEvents;
constexpr int kMostOperations = 48;
constexpr int kMostScriptSteps = 3;
// Operations that notifications may run per top-level operation, so that
// filters that keep signalling each other come to an end.
constexpr int kNestedBudget = 6;
constexpr int kMostDrainSteps = 64;

constexpr EFI_GUID kGuids[] = {
    {},
    {0x6D1E2A90, 0x4B7C, 0x4E21, {0x9F, 0x03, 0x1A, 0x5C, 0x77, 0xE2, 0x08, 0x31}},
    {0x0C93F5B2, 0x18A6, 0x47D9, {0x84, 0x6E, 0x3B, 0x90, 0x2D, 0x4F, 0xA1, 0x6C}},
};
constexpr int kNullGuid = 3;  // a GUID choice that passes a null pointer
constexpr uint64_t kClasses[] = {0, 1, 2, 4, 8, 3, 0xF, 0x10, 0x30, 1ull << 63, 0xFFFFFFFFFFFFFFFF};
constexpr EFI_STATUS kPoolFailures[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR};

enum class Kind { Log, Next, Drain, Register, Unregister };

// One operation with every argument it may need.
struct Operation {
  Kind What = Kind::Next;
  uint64_t Class = 0;
  int Guid = 0;
  int Producer = 1;
  uint32_t DataSize = 0;
  bool NullData = false;
  int Event = 0;       // slot; for Next and Drain, -1 walks without a filter
  int CountPick = 0;   // 0: start, 1: the last count handed back, 2: first count + CountIndex, 3: UINT64_MAX
  uint64_t CountIndex = 0;
  bool NullCount = false;
  bool NullRecord = false;
};

// Conditions that last for one top-level operation.
struct Conditions {
  bool LockHeld = false;
  bool PoolFails = false;
  EFI_STATUS PoolStatus = EFI_OUT_OF_RESOURCES;
};

Operation ReadOperation(FuzzedDataProvider &Input) {
  Operation Op;
  Op.What = static_cast<Kind>(Input.ConsumeIntegralInRange<int>(0, 4));
  Op.Class = Input.PickValueInArray(kClasses);
  Op.Guid = Input.ConsumeIntegralInRange<int>(0, kNullGuid);
  Op.Producer = Input.ConsumeIntegralInRange<int>(0, 15) == 0 ? kNullGuid : 1;
  switch (Input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      // Just past the record size limit: refused before a byte is read.
      Op.DataSize = UINT32_MAX - Input.ConsumeIntegralInRange<uint32_t>(0, 71);
      break;
    default:
      Op.DataSize = Input.ConsumeIntegralInRange<uint32_t>(0, 40);
      break;
  }
  Op.NullData = Input.ConsumeIntegralInRange<int>(0, 15) == 0;
  Op.Event = Input.ConsumeIntegralInRange<int>(-1, kEventSlots - 1);
  Op.CountPick = Input.ConsumeIntegralInRange<int>(0, 3);
  Op.CountIndex = Input.ConsumeIntegralInRange<uint64_t>(0, 40);
  Op.NullCount = Input.ConsumeIntegralInRange<int>(0, 31) == 0;
  Op.NullRecord = Input.ConsumeIntegralInRange<int>(0, 31) == 0;
  return Op;
}

// The data bytes a Log operation passes: a fixed pattern, at most 40 of them
// (a larger size is one the hub must refuse before reading anything).
const uint8_t *PatternData() {
  static const uint8_t Pattern[48] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 22, 33, 44, 55, 66, 77, 88, 99, 111,
                                      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
  return Pattern;
}

// What a GetNextRecord call left behind, comparable between driver and model.
struct NextView {
  EFI_STATUS Status;
  bool RecordWritten;
  bool RecordNull;
  uint64_t RecordCount;  // LogMonotonicCount of the record handed out
  uint64_t CountAfter;   // the caller's count variable after the call
};

// One implementation of the hub, driven the same way for both sides. The
// trace collects results, signals and notifications in the order they happen.
class Side {
 public:
  Side(const std::vector<std::vector<Operation>> &Scripts, uint64_t FirstCount)
      : Scripts_(Scripts), FirstCount_(FirstCount) {}
  virtual ~Side() = default;

  void TopLevel(const Operation &Op, const Conditions &When) {
    Budget_ = kNestedBudget;
    Impose(When);
    Run(Op);
    Lift(When);
  }

  std::vector<std::string> Trace;

 protected:
  virtual void Impose(const Conditions &When) = 0;
  virtual void Lift(const Conditions &When) = 0;
  virtual EFI_STATUS Log(const EFI_GUID *Guid, const EFI_GUID *Producer, uint64_t Class, const uint8_t *Data,
                         uint32_t Size) = 0;
  virtual NextView Next(uint64_t *Count, int FilterSlot, bool RecordGiven) = 0;
  virtual EFI_STATUS Register(int Slot, uint64_t Class, const EFI_GUID *Guid) = 0;
  virtual EFI_STATUS Unregister(int Slot) = 0;

  void Note(const char *Format, ...) __attribute__((format(printf, 2, 3))) {
    char Line[160];
    va_list Arguments;
    va_start(Arguments, Format);
    std::vsnprintf(Line, sizeof(Line), Format, Arguments);
    va_end(Arguments);
    Trace.emplace_back(Line);
  }

  // A notification ran for Slot: it runs the next step of that event's script.
  void Notified(int Slot) {
    Note("notify %d", Slot);
    const std::vector<Operation> &Script = Scripts_[Slot];
    uint64_t Turn = NotifyRuns_[Slot]++;
    if (Script.empty() || Budget_ == 0) {
      return;
    }
    Budget_ -= 1;
    Run(Script[Turn % Script.size()]);
  }

 private:
  static const EFI_GUID *GuidOf(int Choice) { return Choice == kNullGuid ? nullptr : &kGuids[Choice]; }

  void Run(const Operation &Op) {
    switch (Op.What) {
      case Kind::Log: {
        const uint8_t *Data = Op.NullData ? nullptr : PatternData();
        Note("log -> %" PRIx64, Log(GuidOf(Op.Guid), GuidOf(Op.Producer), Op.Class, Data, Op.DataSize));
        break;
      }
      case Kind::Next: {
        uint64_t Count = 0;
        switch (Op.CountPick) {
          case 1:
            Count = LastCount_;
            break;
          case 2:
            Count = FirstCount_ + Op.CountIndex;
            break;
          case 3:
            Count = UINT64_MAX;
            break;
          default:
            break;
        }
        Walk(Op.NullCount ? nullptr : &Count, Op.Event, !Op.NullRecord);
        break;
      }
      case Kind::Drain: {
        uint64_t Count = 0;
        for (int Step = 0; Step < kMostDrainSteps; ++Step) {
          NextView View = Walk(&Count, Op.Event, true);
          if (EFI_ERROR(View.Status) || View.CountAfter == 0) {
            break;
          }
        }
        break;
      }
      case Kind::Register:
        Note("register %d class %" PRIx64 " -> %" PRIx64, Op.Event, Op.Class,
             Register(Op.Event < 0 ? 0 : Op.Event, Op.Class, GuidOf(Op.Guid)));
        break;
      case Kind::Unregister:
        Note("unregister %d -> %" PRIx64, Op.Event, Unregister(Op.Event < 0 ? 0 : Op.Event));
        break;
    }
  }

  NextView Walk(uint64_t *Count, int FilterSlot, bool RecordGiven) {
    uint64_t In = Count != nullptr ? *Count : 0;
    NextView View = Next(Count, FilterSlot, RecordGiven);
    Note("next %" PRIu64 " filter %d -> %" PRIx64 " record %s %" PRIu64 " count %" PRIu64, In, FilterSlot, View.Status,
         !View.RecordWritten ? "unwritten" : View.RecordNull ? "null" : "at", View.RecordCount, View.CountAfter);
    LastCount_ = View.CountAfter;
    return View;
  }

  const std::vector<std::vector<Operation>> &Scripts_;
  uint64_t FirstCount_;
  uint64_t LastCount_ = 0;
  int Budget_ = 0;
  uint64_t NotifyRuns_[kEventSlots] = {};
};

// The driver under the substitute firmware. SignalEvent is wrapped so that
// every signal the hub sends shows in the trace before the firmware acts on it.
class DriverSide : public Side {
 public:
  DriverSide(const std::vector<std::vector<Operation>> &Scripts, uint64_t FirstCount, uint32_t HighCount,
             EFI_STATUS HighCountStatus)
      : Side(Scripts, FirstCount) {
    Firmware_.AcceptLiveBlocks();
    Firmware_.SetCallLogging(false);
    Firmware_.SetHighMonotonicCount(HighCount, HighCountStatus);
    for (int Slot = 0; Slot < kRealEvents; ++Slot) {
      Listeners_[Slot] = {this, Slot};
      Firmware_.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &DriverSide::Notify, &Listeners_[Slot],
                                            &Events_[Slot]);
    }
    Events_[kNullEventSlot] = nullptr;
    std::memset(static_cast<void *>(&gHubInstance), 0, sizeof(gHubInstance));
    if (RecordPostEntryPoint(Firmware_.NewImageHandle(), Firmware_.SystemTable()) != EFI_SUCCESS) {
      Diverged("start-up failed");
    }
    Hub_ = &gHubInstance.HubInterface;
    Active_ = this;
    FirmwareSignal_ = Firmware_.BootServices()->SignalEvent;
    Firmware_.BootServices()->SignalEvent = &DriverSide::SignalThroughTrace;
  }
  ~DriverSide() override { Active_ = nullptr; }

  substitute::SubstituteFirmware &Firmware() { return Firmware_; }
  EFI_EVENT EventOf(int Slot) const { return Events_[Slot]; }
  int SlotOf(EFI_EVENT Event) const {
    for (int Slot = 0; Slot < kEventSlots; ++Slot) {
      if (Events_[Slot] == Event) return Slot;
    }
    return -2;
  }

 protected:
  void Impose(const Conditions &When) override {
    if (When.LockHeld && TplLockAcquireOrFail(&gHubInstance.Lock) != EFI_SUCCESS) {
      Diverged("the hub lock was held between operations");
    }
    if (When.PoolFails) {
      Firmware_.InjectFailure(Service::AllocatePool, 1, When.PoolStatus, UINT64_MAX);
    }
  }
  void Lift(const Conditions &When) override {
    Firmware_.ClearFailures();
    if (When.LockHeld) {
      TplLockRelease(&gHubInstance.Lock);
    }
  }
  EFI_STATUS Log(const EFI_GUID *Guid, const EFI_GUID *Producer, uint64_t Class, const uint8_t *Data,
                 uint32_t Size) override {
    return Hub_->LogData(Hub_, const_cast<EFI_GUID *>(Guid), const_cast<EFI_GUID *>(Producer), Class,
                         const_cast<uint8_t *>(Data), Size);
  }
  NextView Next(uint64_t *Count, int FilterSlot, bool RecordGiven) override {
    auto *const Unwritten = reinterpret_cast<EFI_DATA_RECORD_HEADER *>(uintptr_t{0x5A5A5A5A});
    EFI_DATA_RECORD_HEADER *Record = Unwritten;
    EFI_EVENT Filter = FilterSlot >= 0 ? Events_[FilterSlot] : nullptr;
    EFI_STATUS Status =
        Hub_->GetNextRecord(Hub_, Count, FilterSlot >= 0 ? &Filter : nullptr, RecordGiven ? &Record : nullptr);
    NextView View{Status, Record != Unwritten, Record == nullptr, 0, Count != nullptr ? *Count : 0};
    if (View.RecordWritten && !View.RecordNull) {
      View.RecordCount = Record->LogMonotonicCount;
    }
    return View;
  }
  EFI_STATUS Register(int Slot, uint64_t Class, const EFI_GUID *Guid) override {
    return Hub_->RegisterFilterDriver(Hub_, Events_[Slot], TPL_CALLBACK, Class, const_cast<EFI_GUID *>(Guid));
  }
  EFI_STATUS Unregister(int Slot) override { return Hub_->UnregisterFilterDriver(Hub_, Events_[Slot]); }

 private:
  struct Listener {
    DriverSide *Owner;
    int Slot;
  };
  static void EFIAPI Notify(EFI_EVENT, void *Context) {
    auto *Self = static_cast<Listener *>(Context);
    Self->Owner->Notified(Self->Slot);
  }
  static EFI_STATUS EFIAPI SignalThroughTrace(EFI_EVENT Event) {
    Active_->Note("signal %d", Active_->SlotOf(Event));
    return Active_->FirmwareSignal_(Event);
  }

  static inline DriverSide *Active_ = nullptr;
  substitute::SubstituteFirmware Firmware_;
  EFI_DATA_HUB_PROTOCOL *Hub_ = nullptr;
  EFI_EVENT Events_[kEventSlots] = {};
  Listener Listeners_[kRealEvents] = {};
  EFI_STATUS(EFIAPI *FirmwareSignal_)(EFI_EVENT) = nullptr;
};

// The reference model, with the firmware's event rules written out: a
// signal made at the caller's level runs the notification at once and then
// every one that became pending meanwhile, oldest first; a signal made from
// inside a notification only marks the event pending (once); the null event
// is no event, and signalling it does nothing.
class ModelSide : public Side {
 public:
  ModelSide(const std::vector<std::vector<Operation>> &Scripts, uint64_t FirstCount)
      : Side(Scripts, FirstCount), Model_(FirstCount, [this](hub_model::EventKey Key) { Signal(Key); }) {}

  const hub_model::HubModel &Model() const { return Model_; }
  static hub_model::EventKey KeyOf(int Slot) { return Slot == kNullEventSlot ? 0 : static_cast<uint64_t>(Slot) + 1; }

 protected:
  void Impose(const Conditions &When) override {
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
  NextView Next(uint64_t *Count, int FilterSlot, bool RecordGiven) override {
    hub_model::EventKey Key = FilterSlot >= 0 ? KeyOf(FilterSlot) : 0;
    hub_model::NextOutcome Outcome = Model_.GetNextRecord(Count, FilterSlot >= 0 ? &Key : nullptr, RecordGiven);
    NextView View{Outcome.Status, Outcome.RecordWritten, !Outcome.Record.has_value(), 0, 0};
    if (Outcome.Record) {
      View.RecordCount = Model_.Records()[*Outcome.Record].Count;
    }
    if (Count != nullptr) {
      if (Outcome.CountWritten) *Count = Outcome.Count;
      View.CountAfter = *Count;
    }
    return View;
  }
  EFI_STATUS Register(int Slot, uint64_t Class, const EFI_GUID *Guid) override {
    return Model_.RegisterFilterDriver(KeyOf(Slot), Class, Guid);
  }
  EFI_STATUS Unregister(int Slot) override { return Model_.UnregisterFilterDriver(KeyOf(Slot)); }

 private:
  void Signal(hub_model::EventKey Key) {
    int Slot = Key == 0 ? kNullEventSlot : static_cast<int>(Key) - 1;
    Note("signal %d", Slot);
    if (Slot == kNullEventSlot || Pending_[Slot]) {
      return;
    }
    Pending_[Slot] = true;
    Queue_.push_back(Slot);
    if (Depth_ > 0) {
      return;
    }
    while (!Queue_.empty()) {
      int Next = Queue_.front();
      Queue_.erase(Queue_.begin());
      Pending_[Next] = false;
      Depth_ += 1;
      Notified(Next);
      Depth_ -= 1;
    }
  }

  hub_model::HubModel Model_;
  bool Pending_[kEventSlots] = {};
  std::vector<int> Queue_;
  int Depth_ = 0;
};

std::string Describe(const std::vector<std::string> &Trace) {
  std::string Text;
  for (const std::string &Line : Trace) {
    Text += "    " + Line + "\n";
  }
  return Text;
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// The driver's stored records, counts, filters, pool blocks, lock and level against the model's.
void CompareState(DriverSide &Driver, const ModelSide &Model) {
  const auto &Records = Model.Model().Records();
  size_t Index = 0;
  for (LIST_LINK *Link = gHubInstance.RecordList.Forward; Link != &gHubInstance.RecordList; Link = Link->Forward) {
    HUB_RECORD_ENTRY *Entry = CONTAINER_OF(Link, HUB_RECORD_ENTRY, Link);
    const EFI_DATA_RECORD_HEADER *Header = Entry->Record;
    if (Index >= Records.size()) Diverged("the driver holds more records than the model");
    const hub_model::ModelRecord &Expected = Records[Index++];
    if (Header != reinterpret_cast<EFI_DATA_RECORD_HEADER *>(Entry + 1) || Header->Version != 0x0100 ||
        Header->HeaderSize != 72 || Header->RecordSize != 72 + Expected.Data.size() ||
        Header->LogMonotonicCount != Expected.Count || Header->DataRecordClass != Expected.Class ||
        !SameGuid(Header->DataRecordGuid, Expected.Guid) || !SameGuid(Header->ProducerName, Expected.Producer) ||
        (!Expected.Data.empty() && std::memcmp(Header + 1, Expected.Data.data(), Expected.Data.size()) != 0)) {
      Diverged("record " + std::to_string(Index - 1) + " differs from the model's");
    }
  }
  if (Index != Records.size()) Diverged("the driver holds fewer records than the model");
  if (gHubInstance.NextLogCount != Model.Model().NextCount()) Diverged("next count");
  for (int Slot = 0; Slot < kEventSlots; ++Slot) {
    HUB_FILTER_ENTRY *Filter = FindFilterByEvent(&gHubInstance, Driver.EventOf(Slot));
    std::optional<uint64_t> Resume = Model.Model().ResumeCount(ModelSide::KeyOf(Slot));
    if ((Filter != nullptr) != Resume.has_value() || (Filter != nullptr && Filter->ResumeCount != *Resume)) {
      Diverged("filter of event slot " + std::to_string(Slot));
    }
  }
  if (Driver.Firmware().LiveBlockCount() != Model.Model().KeptBlocks()) Diverged("pool blocks kept");
  if (gHubInstance.Lock.HoldCount != 0) Diverged("the hub lock is still held");
  if (Driver.Firmware().CurrentTpl() != TPL_APPLICATION) Diverged("the task priority level was not restored");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  bool SeedFails = Input.ConsumeIntegralInRange<int>(0, 3) == 0;
  uint32_t HighCount = Input.ConsumeBool() ? Input.ConsumeIntegralInRange<uint32_t>(0, 2) : UINT32_MAX;
  uint64_t FirstCount = SeedFails ? 0 : uint64_t{HighCount} << 32;

  std::vector<std::vector<Operation>> Scripts(kEventSlots);
  for (int Slot = 0; Slot < kRealEvents; ++Slot) {
    int Steps = Input.ConsumeIntegralInRange<int>(0, kMostScriptSteps);
    for (int Step = 0; Step < Steps; ++Step) {
      Scripts[Slot].push_back(ReadOperation(Input));
    }
  }

  {
    DriverSide Driver(Scripts, FirstCount, HighCount, SeedFails ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    ModelSide Model(Scripts, FirstCount);
    for (int Step = 0; Step < kMostOperations && Input.remaining_bytes() > 0; ++Step) {
      Operation Op = ReadOperation(Input);
      Conditions When;
      When.LockHeld = Input.ConsumeIntegralInRange<int>(0, 11) == 0;
      When.PoolFails = Input.ConsumeIntegralInRange<int>(0, 7) == 0;
      When.PoolStatus = Input.PickValueInArray(kPoolFailures);

      Driver.TopLevel(Op, When);
      Model.TopLevel(Op, When);
      if (Driver.Trace != Model.Trace) {
        Diverged("operation " + std::to_string(Step) + ":\n  driver:\n" + Describe(Driver.Trace) + "  model:\n" +
                 Describe(Model.Trace));
      }
      Driver.Trace.clear();
      Model.Trace.clear();
      CompareState(Driver, Model);
    }
  }
  // Broken firmware rules (a RaiseTPL below the level, a pool guard
  // overwritten, a block freed twice) come as test failures of the substitute.
  if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
    Diverged("the substitute firmware reported a broken rule");
  }
  return 0;
}
