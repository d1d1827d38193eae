// Long random programs of the four operations, with notification functions
// that call back into the hub, run against the driver on the substitute
// firmware and against the reference model; the two traces must agree.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <random>
#include <string>

#include "tests/recordpost/hub_fixture.h"
#include "tests/recordpost/hub_model.h"

namespace hub_test {
namespace {

constexpr int kEvents = 5;
constexpr int kSelf = -2;  // a reaction's own event
constexpr int kNoEvent = -1;
constexpr size_t kDrainLimit = 100000;

const EFI_GUID kGuids[] = {kGuidA, kGuidB, kZeroGuid};
const EFI_GUID kProducers[] = {kProducer, kGuidA};

enum class OpKind { Log, Next, Drain, Register, Unregister, Arm, SetDrainer, LockHeld, PoolExhausted };
enum class Fault { None, NullGuid, NullProducer, NullData, Oversize, NullCount, NullRecord };

struct Op {
  OpKind Kind = OpKind::Log;
  int Event = kNoEvent;
  uint64_t Class = 0;
  int Guid = 0;  // index into kGuids; -1 for a null filter GUID
  int Producer = 0;
  uint32_t DataSize = 0;
  uint8_t DataSeed = 0;
  uint64_t Count = 0;
  Fault Problem = Fault::None;
  bool Flag = false;
  std::shared_ptr<Op> Inner;  // Arm: the reaction; LockHeld, PoolExhausted: the wrapped call
};

std::vector<uint8_t> DataOf(const Op &Step) {
  std::vector<uint8_t> Data(Step.DataSize);
  for (size_t Index = 0; Index < Data.size(); ++Index) {
    Data[Index] = static_cast<uint8_t>(Step.DataSeed * 31 + Index * 7);
  }
  return Data;
}

int GuidIndex(const EFI_GUID &Guid, const EFI_GUID *Table, size_t Size) {
  for (size_t Index = 0; Index < Size; ++Index) {
    if (SameGuid(Guid, Table[Index])) {
      return static_cast<int>(Index);
    }
  }
  return -1;
}

std::string Describe(uint64_t Count, uint64_t Class, const EFI_GUID &Guid, const EFI_GUID &Producer,
                     const uint8_t *Data, size_t Size) {
  uint32_t Hash = 2166136261u;
  for (size_t Index = 0; Index < Size; ++Index) {
    Hash = (Hash ^ Data[Index]) * 16777619u;
  }
  char Text[160];
  std::snprintf(Text, sizeof Text, "record c=%" PRIx64 " k=%" PRIx64 " g=%d p=%d n=%zu h=%08x", Count, Class,
                GuidIndex(Guid, kGuids, 3), GuidIndex(Producer, kProducers, 2), Size, Hash);
  return Text;
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%" PRIx64, Value);
  return Text;
}

// A GetNextRecord outcome as both sides can tell it: the count is compared
// by value (a count left alone and one rewritten with its value look alike).
struct NextText {
  EFI_STATUS Status;
  std::string Record;  // a description, "null" or "unwritten"
  uint64_t Count;
};

// Runs a program and records what every call returned and every notification
// that ran. The driver side and the model side differ only in the five calls
// at the bottom and in who dispatches notifications.
class Side {
 public:
  virtual ~Side() = default;
  std::vector<std::string> Trace;

  void Run(const Op &Step, int Self, const std::string &Who) {
    int Event = Step.Event == kSelf ? Self : Step.Event;
    switch (Step.Kind) {
      case OpKind::Log: {
        EFI_GUID Guid = kGuids[Step.Guid];
        EFI_GUID Producer = kProducers[Step.Producer];
        std::vector<uint8_t> Data = DataOf(Step);
        uint32_t Size = Step.DataSize;
        const uint8_t *Bytes = Data.data();
        if (Step.Problem == Fault::NullData) {
          Bytes = nullptr;
          Size = Size == 0 ? 1 : Size;
        } else if (Step.Problem == Fault::Oversize) {
          Size = 0xFFFFFFFFu - 71u + Step.DataSize;
        }
        EFI_STATUS Status = DoLog(Step.Problem == Fault::NullGuid ? nullptr : &Guid,
                                  Step.Problem == Fault::NullProducer ? nullptr : &Producer, Step.Class, Bytes, Size);
        Trace.push_back(Who + " log k=" + Hex(Step.Class) + " -> " + Hex(Status));
        break;
      }
      case OpKind::Next: {
        NextText Result = DoNext(Step.Problem == Fault::NullCount ? nullptr : &Step.Count, Event,
                                 Step.Problem != Fault::NullRecord);
        Trace.push_back(Who + " next " + Hex(Step.Count) + " E" + std::to_string(Event) + " -> " + Text(Result));
        break;
      }
      case OpKind::Drain: {
        uint64_t Count = 0;
        for (size_t Steps = 0; Steps < kDrainLimit; ++Steps) {
          NextText Result = DoNext(&Count, Event, true);
          Trace.push_back(Who + " drain " + Hex(Count) + " E" + std::to_string(Event) + " -> " + Text(Result));
          if (EFI_ERROR(Result.Status) || Result.Count == 0) {
            break;
          }
          Count = Result.Count;
        }
        break;
      }
      case OpKind::Register: {
        EFI_GUID Guid = Step.Guid >= 0 ? kGuids[Step.Guid] : kZeroGuid;
        EFI_STATUS Status = DoRegister(Event, Step.Class, Step.Guid >= 0 ? &Guid : nullptr);
        Trace.push_back(Who + " register E" + std::to_string(Event) + " -> " + Hex(Status));
        break;
      }
      case OpKind::Unregister:
        Trace.push_back(Who + " unregister E" + std::to_string(Event) + " -> " + Hex(DoUnregister(Event)));
        break;
      case OpKind::Arm:
        Reactions[Event].push_back(*Step.Inner);
        break;
      case OpKind::SetDrainer:
        Drainer[Event] = Step.Flag;
        break;
      case OpKind::LockHeld:
        SetLockHeld(true);
        Run(*Step.Inner, Self, Who + " locked");
        SetLockHeld(false);
        break;
      case OpKind::PoolExhausted:
        SetPoolExhausted(true);
        Run(*Step.Inner, Self, Who + " nopool");
        SetPoolExhausted(false);
        break;
    }
  }

  // What a notification of Event does: one armed reaction, then a drain if it is a drainer.
  void Notified(int Event) {
    std::string Who = "E" + std::to_string(Event);
    Trace.push_back("notify " + Who);
    if (!Reactions[Event].empty()) {
      Op Reaction = Reactions[Event].front();
      Reactions[Event].pop_front();
      Run(Reaction, Event, Who);
    }
    if (Drainer[Event]) {
      Op Drain;
      Drain.Kind = OpKind::Drain;
      Drain.Event = Event;
      Run(Drain, Event, Who);
    }
  }

  // Everything observable at the end of a program.
  virtual std::vector<std::string> FinalState() = 0;

 protected:
  // Event kNoEvent: no filter.
  virtual EFI_STATUS DoLog(const EFI_GUID *Guid, const EFI_GUID *Producer, uint64_t Class, const uint8_t *Data,
                           uint32_t Size) = 0;
  virtual NextText DoNext(const uint64_t *Count, int Event, bool RecordGiven) = 0;
  virtual EFI_STATUS DoRegister(int Event, uint64_t Class, const EFI_GUID *Guid) = 0;
  virtual EFI_STATUS DoUnregister(int Event) = 0;
  virtual void SetLockHeld(bool Held) = 0;
  virtual void SetPoolExhausted(bool Exhausted) = 0;

  static std::string Text(const NextText &Result) {
    return Hex(Result.Status) + " " + Result.Record + " count=" + Hex(Result.Count);
  }

 private:
  std::deque<Op> Reactions[kEvents];
  bool Drainer[kEvents] = {};
};

// The driver on the substitute firmware, with real events at TPL_CALLBACK.
class DriverSide : public Side {
 public:
  DriverSide(substitute::SubstituteFirmware &Firmware, EFI_DATA_HUB_PROTOCOL *Hub) : Firmware_(Firmware), Hub_(Hub) {
    for (int Index = 0; Index < kEvents; ++Index) {
      Contexts_[Index] = {this, Index};
      EFI_STATUS Status = Firmware.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Notify,
                                                               &Contexts_[Index], &Events_[Index]);
      EXPECT_EQ(Status, EFI_SUCCESS);
    }
  }

  std::vector<std::string> FinalState() override {
    std::vector<std::string> State;
    State.push_back("next count " + Hex(gHubInstance.NextLogCount));
    State.push_back("kept blocks " + std::to_string(Firmware_.LiveBlockCount()));
    State.push_back("lock " + std::to_string(gHubInstance.Lock.HoldCount) + " tpl " + Hex(Firmware_.CurrentTpl()));
    for (int Index = 0; Index < kEvents; ++Index) {
      HUB_FILTER_ENTRY *Filter = FindFilterByEvent(&gHubInstance, Events_[Index]);
      State.push_back("resume E" + std::to_string(Index) + " " + (Filter ? Hex(Filter->ResumeCount) : "none"));
    }
    return State;
  }

 protected:
  EFI_STATUS DoLog(const EFI_GUID *Guid, const EFI_GUID *Producer, uint64_t Class, const uint8_t *Data,
                   uint32_t Size) override {
    return Hub_->LogData(Hub_, const_cast<EFI_GUID *>(Guid), const_cast<EFI_GUID *>(Producer), Class,
                         const_cast<uint8_t *>(Data), Size);
  }
  NextText DoNext(const uint64_t *Count, int Event, bool RecordGiven) override {
    uint64_t CountInOut = Count != nullptr ? *Count : 0;
    EFI_DATA_RECORD_HEADER *Record = kUnwrittenRecord;
    EFI_EVENT Filter = Event == kNoEvent ? nullptr : Events_[Event];
    EFI_STATUS Status = Hub_->GetNextRecord(Hub_, Count != nullptr ? &CountInOut : nullptr,
                                            Event == kNoEvent ? nullptr : &Filter, RecordGiven ? &Record : nullptr);
    NextText Result{Status, "unwritten", CountInOut};
    if (Record == nullptr) {
      Result.Record = "null";
    } else if (Record != kUnwrittenRecord) {
      EXPECT_EQ(Record->Version, 0x0100);
      EXPECT_EQ(Record->HeaderSize, 72);
      const auto *Bytes = reinterpret_cast<const uint8_t *>(Record);
      Result.Record = Describe(Record->LogMonotonicCount, Record->DataRecordClass, Record->DataRecordGuid,
                               Record->ProducerName, Bytes + 72, Record->RecordSize - 72u);
    }
    return Result;
  }
  EFI_STATUS DoRegister(int Event, uint64_t Class, const EFI_GUID *Guid) override {
    return Hub_->RegisterFilterDriver(Hub_, Events_[Event], TPL_CALLBACK, Class, const_cast<EFI_GUID *>(Guid));
  }
  EFI_STATUS DoUnregister(int Event) override { return Hub_->UnregisterFilterDriver(Hub_, Events_[Event]); }
  void SetLockHeld(bool Held) override {
    if (Held) {
      EXPECT_EQ(TplLockAcquireOrFail(&gHubInstance.Lock), EFI_SUCCESS);
    } else {
      TplLockRelease(&gHubInstance.Lock);
    }
  }
  void SetPoolExhausted(bool Exhausted) override {
    if (Exhausted) {
      Firmware_.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, UINT64_MAX);
    } else {
      Firmware_.ClearFailures();
    }
  }

 private:
  struct Context {
    DriverSide *Owner;
    int Index;
  };
  static void EFIAPI Notify(EFI_EVENT, void *Raw) {
    auto *Self = static_cast<Context *>(Raw);
    Self->Owner->Notified(Self->Index);
  }

  substitute::SubstituteFirmware &Firmware_;
  EFI_DATA_HUB_PROTOCOL *Hub_;
  Context Contexts_[kEvents];
  EFI_EVENT Events_[kEvents] = {};
};

// The model, with the firmware's dispatch of one notification level: a
// signal made outside any notification runs it at once, together with all
// that becomes pending meanwhile, in signal order; a signal made inside a
// notification only marks the event pending, once.
class ModelSide : public Side {
 public:
  explicit ModelSide(uint64_t FirstCount)
      : Model_(FirstCount, [this](hub_model::EventKey Event) { Signal(static_cast<int>(Event)); }) {}

  std::vector<std::string> FinalState() override {
    std::vector<std::string> State;
    State.push_back("next count " + Hex(Model_.NextCount()));
    State.push_back("kept blocks " + std::to_string(Model_.KeptBlocks()));
    State.push_back("lock 0 tpl " + Hex(TPL_APPLICATION));
    for (int Index = 0; Index < kEvents; ++Index) {
      auto Resume = Model_.ResumeCount(static_cast<hub_model::EventKey>(Index));
      State.push_back("resume E" + std::to_string(Index) + " " + (Resume ? Hex(*Resume) : "none"));
    }
    return State;
  }

 protected:
  EFI_STATUS DoLog(const EFI_GUID *Guid, const EFI_GUID *Producer, uint64_t Class, const uint8_t *Data,
                   uint32_t Size) override {
    return Model_.LogData(Guid, Producer, Class, Data, Size);
  }
  NextText DoNext(const uint64_t *Count, int Event, bool RecordGiven) override {
    hub_model::EventKey Key = static_cast<hub_model::EventKey>(Event);
    hub_model::NextOutcome Outcome = Model_.GetNextRecord(Count, Event == kNoEvent ? nullptr : &Key, RecordGiven);
    uint64_t CountAfter = Outcome.CountWritten ? Outcome.Count : Count != nullptr ? *Count : 0;
    NextText Result{Outcome.Status, "unwritten", CountAfter};
    if (Outcome.RecordWritten) {
      if (!Outcome.Record) {
        Result.Record = "null";
      } else {
        const hub_model::ModelRecord &Record = Model_.Records()[*Outcome.Record];
        Result.Record =
            Describe(Record.Count, Record.Class, Record.Guid, Record.Producer, Record.Data.data(), Record.Data.size());
      }
    }
    return Result;
  }
  EFI_STATUS DoRegister(int Event, uint64_t Class, const EFI_GUID *Guid) override {
    return Model_.RegisterFilterDriver(static_cast<hub_model::EventKey>(Event), Class, Guid);
  }
  EFI_STATUS DoUnregister(int Event) override {
    return Model_.UnregisterFilterDriver(static_cast<hub_model::EventKey>(Event));
  }
  void SetLockHeld(bool Held) override { Model_.SetLockHeldElsewhere(Held); }
  void SetPoolExhausted(bool Exhausted) override { Model_.SetPoolExhausted(Exhausted); }

 private:
  void Signal(int Event) {
    if (std::find(Pending_.begin(), Pending_.end(), Event) != Pending_.end()) {
      return;
    }
    Pending_.push_back(Event);
    if (InNotification_) {
      return;
    }
    while (!Pending_.empty()) {
      int Next = Pending_.front();
      Pending_.pop_front();
      InNotification_ = true;
      Notified(Next);
      InNotification_ = false;
    }
  }

  hub_model::HubModel Model_;
  std::deque<int> Pending_;
  bool InNotification_ = false;
};

// Draws a program; the values depend only on the seed, never on outcomes.
class ProgramMaker {
 public:
  ProgramMaker(uint64_t Seed, uint64_t FirstCount) : Random_(Seed), FirstCount_(FirstCount) {}

  std::vector<Op> Make(size_t Length) {
    std::vector<Op> Program;
    for (size_t Index = 0; Index < Length; ++Index) {
      Program.push_back(TopLevel());
    }
    return Program;
  }

 private:
  uint64_t Pick(uint64_t Bound) { return std::uniform_int_distribution<uint64_t>(0, Bound - 1)(Random_); }
  bool Chance(int Percent) { return Pick(100) < static_cast<uint64_t>(Percent); }
  int AnyEvent() { return static_cast<int>(Pick(kEvents)); }

  Op Log() {
    static const uint64_t Classes[] = {0x1, 0x2, 0x4, 0x8, 0x3, 0xC, 0xF, 0x10, 0x30, 0x0, 0x8000000000000000ull};
    Op Step;
    Step.Kind = OpKind::Log;
    Step.Class = Classes[Pick(std::size(Classes))];
    Step.Guid = static_cast<int>(Pick(3));
    Step.Producer = static_cast<int>(Pick(2));
    Step.DataSize = static_cast<uint32_t>(Pick(9));
    Step.DataSeed = static_cast<uint8_t>(Pick(256));
    if (Chance(4)) {
      static const Fault Faults[] = {Fault::NullGuid, Fault::NullProducer, Fault::NullData, Fault::Oversize};
      Step.Problem = Faults[Pick(4)];
    }
    return Step;
  }
  Op Next(int Event) {
    Op Step;
    Step.Kind = OpKind::Next;
    Step.Event = Event;
    uint64_t Roll = Pick(10);
    Step.Count = Roll < 4 ? 0 : Roll < 9 ? FirstCount_ + Pick(500) : Random_();
    if (Chance(3)) {
      Step.Problem = Chance(50) ? Fault::NullCount : Fault::NullRecord;
    }
    return Step;
  }
  Op Register(int Event) {
    static const uint64_t Classes[] = {0, 0x1, 0x2, 0x4, 0x6, 0xF, 0x10, 0x30, ~uint64_t{0}};
    Op Step;
    Step.Kind = OpKind::Register;
    Step.Event = Event;
    Step.Class = Classes[Pick(std::size(Classes))];
    Step.Guid = static_cast<int>(Pick(4)) - 1;
    return Step;
  }
  Op Simple(OpKind Kind, int Event) {
    Op Step;
    Step.Kind = Kind;
    Step.Event = Event;
    return Step;
  }
  int FilterOrNone() { return Chance(40) ? kNoEvent : AnyEvent(); }

  Op Reaction() {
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

  Op TopLevel() {
    uint64_t Roll = Pick(100);
    if (Roll < 30) return Log();
    if (Roll < 48) return Next(FilterOrNone());
    if (Roll < 56) return Simple(OpKind::Drain, FilterOrNone());
    if (Roll < 66) return Register(AnyEvent());
    if (Roll < 72) return Simple(OpKind::Unregister, AnyEvent());
    if (Roll < 84) {
      Op Arm = Simple(OpKind::Arm, AnyEvent());
      Arm.Inner = std::make_shared<Op>(Reaction());
      return Arm;
    }
    if (Roll < 88) {
      Op Drainer = Simple(OpKind::SetDrainer, AnyEvent());
      Drainer.Flag = Chance(60);
      return Drainer;
    }
    Op Wrapper = Simple(Roll < 94 ? OpKind::LockHeld : OpKind::PoolExhausted, kNoEvent);
    uint64_t Which = Pick(3);
    Wrapper.Inner = std::make_shared<Op>(Which == 0   ? Log()
                                         : Which == 1 ? Register(AnyEvent())
                                                      : Simple(OpKind::Unregister, AnyEvent()));
    return Wrapper;
  }

  std::mt19937_64 Random_;
  uint64_t FirstCount_;
};

// Where two traces first part, with a few lines of context from each.
std::string FirstDifference(const std::vector<std::string> &Driver, const std::vector<std::string> &Model) {
  size_t At = 0;
  while (At < Driver.size() && At < Model.size() && Driver[At] == Model[At]) {
    ++At;
  }
  if (At == Driver.size() && At == Model.size()) {
    return {};
  }
  std::string Text = "first difference at line " + std::to_string(At) + "\n";
  size_t From = At > 6 ? At - 6 : 0;
  for (const auto *Lines : {&Driver, &Model}) {
    Text += Lines == &Driver ? "driver:\n" : "model:\n";
    for (size_t Index = From; Index < Lines->size() && Index <= At + 2; ++Index) {
      Text += (Index == At ? " >> " : "    ") + (*Lines)[Index] + "\n";
    }
  }
  return Text;
}

struct ModelCase {
  uint64_t Seed;
  uint32_t HighCount;
  EFI_STATUS HighCountStatus;
};

class HubModelTest : public HubFixture, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(HubModelTest, DriverAgreesWithTheModelOverARandomProgram) {
  const ModelCase &Case = GetParam();
  Firmware.SetHighMonotonicCount(Case.HighCount, Case.HighCountStatus);
  ASSERT_EQ(StartHub(), EFI_SUCCESS);
  uint64_t FirstCount = EFI_ERROR(Case.HighCountStatus) ? 0 : uint64_t{Case.HighCount} << 32;

  std::vector<Op> Program = ProgramMaker(Case.Seed, FirstCount).Make(1500);
  DriverSide Driver(Firmware, Hub);
  ModelSide Model(FirstCount);
  for (size_t Index = 0; Index < Program.size(); ++Index) {
    Driver.Run(Program[Index], kNoEvent, "op" + std::to_string(Index));
    Model.Run(Program[Index], kNoEvent, "op" + std::to_string(Index));
  }
  Op Walk;
  Walk.Kind = OpKind::Drain;
  Driver.Run(Walk, kNoEvent, "final");
  Model.Run(Walk, kNoEvent, "final");
  for (Side *Each : {static_cast<Side *>(&Driver), static_cast<Side *>(&Model)}) {
    for (auto &Line : Each->FinalState()) {
      Each->Trace.push_back(Line);
    }
  }

  std::string Difference = FirstDifference(Driver.Trace, Model.Trace);
  EXPECT_TRUE(Difference.empty()) << "seed " << Case.Seed << ": " << Difference;
  // A program whose notifications never called back would prove little.
  size_t Nested = std::count_if(Driver.Trace.begin(), Driver.Trace.end(),
                                [](const std::string &Line) { return Line.rfind("E", 0) == 0; });
  EXPECT_GT(Nested, 10u) << "seed " << Case.Seed;
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, HubModelTest, ::testing::ValuesIn([] {
                           std::vector<ModelCase> Cases;
                           for (uint64_t Seed = 1; Seed <= 40; ++Seed) {
                             Cases.push_back(Seed % 3 == 0   ? ModelCase{Seed, 0, EFI_UNSUPPORTED}
                                             : Seed % 3 == 1 ? ModelCase{Seed, static_cast<uint32_t>(Seed), EFI_SUCCESS}
                                                             : ModelCase{Seed, 0, EFI_SUCCESS});
                           }
                           return Cases;
                         }()),
                         [](const auto &Info) { return "Seed" + std::to_string(Info.param.Seed); });

}  // namespace
}  // namespace hub_test
