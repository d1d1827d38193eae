// LogData: the stored record, refused and failed calls, and which filters it signals.
#include "tests/recordpost/hub_fixture.h"

namespace hub_test {
namespace {

// Copies a value of the given type out from a byte offset, so the tests check the header byte by
// byte, apart from the struct's member names and from alignment.
template <typename Value>
Value ReadAt(const EFI_DATA_RECORD_HEADER *Record, size_t Offset) {
  Value V;
  std::memcpy(&V, reinterpret_cast<const uint8_t *>(Record) + Offset, sizeof(V));
  return V;
}

// The state a failed LogData must leave untouched.
struct HubSnapshot {
  // The count the next logged record would get.
  uint64_t NextLogCount;
  // Pool blocks alive in the substitute firmware.
  size_t LiveBlocks;
  // Counts of every record an unfiltered walk returns.
  std::vector<uint64_t> Counts;
};

class RecordLogTest : public StartedHubTest {
 protected:
  // Drain() walks without an event, so taking a snapshot moves no filter's resume point.
  HubSnapshot Snapshot() { return {gHubInstance.NextLogCount, Firmware.LiveBlockCount(), Drain()}; }
  void ExpectUnchanged(const HubSnapshot &Before) {
    EXPECT_EQ(gHubInstance.NextLogCount, Before.NextLogCount);
    EXPECT_EQ(Firmware.LiveBlockCount(), Before.LiveBlocks);
    EXPECT_EQ(Drain(), Before.Counts);
    // No failure path may leave the lock taken or the TPL raised.
    EXPECT_TRUE(HubIsUnlocked());
    EXPECT_EQ(Firmware.CurrentTpl(), TPL_APPLICATION);
  }
};

TEST_F(RecordLogTest, HeaderFieldsAtTheirOffsetsAndRawDataBehind) {
  // Every field of the clock is set, so the stored log time can be compared whole with memcmp.
  EFI_TIME Clock{2027, 3, 4, 5, 6, 7, 0, 123456789, -60, 1, 0};
  Firmware.SetTime(Clock);
  ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA, kGuidA), EFI_SUCCESS);  // count 0
  std::vector<uint8_t> Data = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};
  // A high bit plus a standard bit, and five raw bytes, so the record size differs from the header
  // size.
  ASSERT_EQ(Log(0x8000000000000004ull, kGuidB, Data), EFI_SUCCESS);  // count 1

  // The second record, counted 1, read by naming its count with no filter.
  NextResult Second = Next(1);
  ASSERT_EQ(Second.Status, EFI_SUCCESS);
  const EFI_DATA_RECORD_HEADER *Record = Second.Record;
  // 0x0100 at offset 0 and the header size 72 at offset 2; the 32-bit record size at 4 adds the
  // raw bytes, 72 + 5 = 77.
  EXPECT_EQ(ReadAt<uint16_t>(Record, 0), 0x0100);
  EXPECT_EQ(ReadAt<uint16_t>(Record, 2), 72);
  EXPECT_EQ(ReadAt<uint32_t>(Record, 4), 72u + 5u);
  // Two 16-byte GUIDs at 8 and 24: the record's own, then the producer the rig passes.
  EXPECT_TRUE(SameGuid(ReadAt<EFI_GUID>(Record, 8), kGuidB));
  EXPECT_TRUE(SameGuid(ReadAt<EFI_GUID>(Record, 24), kProducer));
  // The class is stored as given, high bit included; the 16-byte log time follows at 48 and the
  // count at 64.
  EXPECT_EQ(ReadAt<uint64_t>(Record, 40), 0x8000000000000004ull);
  EFI_TIME Stored = ReadAt<EFI_TIME>(Record, 48);
  EXPECT_EQ(std::memcmp(&Stored, &Clock, sizeof(EFI_TIME)), 0);
  EXPECT_EQ(ReadAt<uint64_t>(Record, 64), 1u);
  // The raw data begins right at the header's end, offset 72.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(Record) + 72, Data.data(), Data.size()), 0);

  // Header 8-aligned, behind the entry's bookkeeping in one live pool block
  // that ends with the raw data: one block per record.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Record) % 8, 0u);
  // This test registers no filter, so the two live blocks are the two records.
  EXPECT_EQ(Firmware.LiveBlockCount(), 2u);
  auto *Block = reinterpret_cast<const uint8_t *>(Record) - sizeof(HUB_RECORD_ENTRY);
  ASSERT_TRUE(Firmware.IsLiveBlock(Block));
  // The block is the entry plus 77 bytes, so the header and the data share one allocation.
  EXPECT_EQ(Firmware.BlockSize(Block), sizeof(HUB_RECORD_ENTRY) + 77);
  // The second allocation is this record's, taken as boot services data.
  EXPECT_EQ(Firmware.CallsOf(Service::AllocatePool).at(1).AllocatePool().PoolType, EfiBootServicesData);
}

TEST_F(RecordLogTest, ServicesInOrderOfASuccessfulCall) {
  EFI_EVENT Filter = NewEvent();
  // Class 0 covers the error class, so this filter makes the log end with a signal.
  ASSERT_EQ(Register(Filter, 0), EFI_SUCCESS);
  Firmware.ClearCallLog();

  std::vector<uint8_t> Data = {1, 2, 3};
  ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_ERROR, kGuidA, Data), EFI_SUCCESS);
  // The lock is raised first; allocation, clearing, both GUID copies, the clock and the raw-data
  // copy all run under it, and the signal comes only after RestoreTPL.
  EXPECT_EQ(Firmware.ServicesCalled(),
            (std::vector<Service>{Service::RaiseTPL, Service::AllocatePool, Service::SetMem, Service::CopyMem,
                                  Service::CopyMem, Service::GetTime, Service::CopyMem, Service::RestoreTPL,
                                  Service::SignalEvent}));
  EXPECT_EQ(Firmware.CallsOf(Service::RaiseTPL).at(0).RaiseTPL().NewTpl, TPL_NOTIFY);
  auto Copies = Firmware.CallsOf(Service::CopyMem);
  // The two 16-byte copies are the GUIDs, and the last copy carries the three raw bytes.
  EXPECT_EQ(Copies.at(0).CopyMem().Length, 16u);
  EXPECT_EQ(Copies.at(1).CopyMem().Length, 16u);
  EXPECT_EQ(Copies.at(2).CopyMem().Length, 3u);
  // SetMem clears the whole block, header and data included.
  auto Clear = Firmware.CallsOf(Service::SetMem).at(0);
  EXPECT_EQ(Clear.SetMem().Size, Firmware.CallsOf(Service::AllocatePool).at(0).AllocatePool().Size);
}

TEST_F(RecordLogTest, EmptyRawDataMakesAHeaderOnlyRecord) {
  EFI_GUID Guid = kGuidA;
  EFI_GUID Producer = kProducer;
  // A null data pointer is accepted when its size is 0.
  ASSERT_EQ(Hub->LogData(Hub, &Guid, &Producer, EFI_DATA_RECORD_CLASS_DEBUG, nullptr, 0), EFI_SUCCESS);
  NextResult Only = Next(0);
  ASSERT_EQ(Only.Status, EFI_SUCCESS);
  EXPECT_EQ(Only.Record->RecordSize, 72u);
  EXPECT_EQ(Only.Record->HeaderSize, 72u);
  // The raw-data copy still runs, with length 0.
  EXPECT_EQ(Firmware.CallsOf(Service::CopyMem).back().CopyMem().Length, 0u);
}

TEST_F(RecordLogTest, ClassZeroIsStoredAndCountedButNeverSignalledNorReturned) {
  EFI_EVENT Everything = NewEvent();
  // Even a filter with every bit set gets no signal from a class-0 record.
  ASSERT_EQ(Register(Everything, ~uint64_t{0}), EFI_SUCCESS);
  Firmware.ClearCallLog();
  size_t Blocks = Firmware.LiveBlockCount();

  ASSERT_EQ(Log(0), EFI_SUCCESS);  // count 0
  // The class-0 record gets its own block and takes count 0, yet signals nobody.
  EXPECT_EQ(Firmware.LiveBlockCount(), Blocks + 1);
  EXPECT_TRUE(SignalledEvents().empty());
  ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA), EFI_SUCCESS);  // count 1

  // Both the unfiltered walk and the all-bits filter skip it and return only count 1.
  EXPECT_EQ(Drain(), std::vector<uint64_t>{1});
  EXPECT_EQ(Drain(&Everything), std::vector<uint64_t>{1});
  EXPECT_EQ(SignalledEvents(), std::vector<EFI_EVENT>{Everything});
}

TEST_F(RecordLogTest, FailingClockLeavesAZeroLogTime) {
  Firmware.SetTime(EFI_TIME{2030, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0});
  // The first GetTime fails, so the clock value set above never reaches the record.
  Firmware.InjectFailure(Service::GetTime, 1, EFI_DEVICE_ERROR);
  ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA), EFI_SUCCESS);
  NextResult Only = Next(0);
  ASSERT_EQ(Only.Status, EFI_SUCCESS);
  // Both 8-byte halves of the 16-byte log time stay zero, as the SetMem that clears the block left
  // them.
  EXPECT_EQ(ReadAt<uint64_t>(Only.Record, 48), 0u);
  EXPECT_EQ(ReadAt<uint64_t>(Only.Record, 56), 0u);
}

TEST_F(RecordLogTest, PoolFailureChangesNothingAndTheCountGoesToTheNextRecord) {
  EFI_EVENT Filter = NewEvent();
  ASSERT_EQ(Register(Filter, 0), EFI_SUCCESS);
  ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA), EFI_SUCCESS);
  // Whatever status the pool returns, LogData reports EFI_OUT_OF_RESOURCES.
  for (EFI_STATUS Failure : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}) {
    HubSnapshot Before = Snapshot();
    Firmware.ClearCallLog();
    Firmware.InjectFailure(Service::AllocatePool, 1, Failure);
    EXPECT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(SignalledEvents().empty());
    // The failed call takes the lock, tries one allocation and releases the lock; no signal
    // follows.
    EXPECT_EQ(Firmware.ServicesCalled(), (std::vector<Service>{Service::RaiseTPL, Service::AllocatePool, Service::RestoreTPL}));
    ExpectUnchanged(Before);
  }
  ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA), EFI_SUCCESS);
  // The failed attempts used up no count, so the next record is counted 1.
  EXPECT_EQ(Drain(), (std::vector<uint64_t>{0, 1}));
}

TEST_F(RecordLogTest, HeldLockRefusesWithoutTouchingAnything) {
  EFI_EVENT Filter = NewEvent();
  ASSERT_EQ(Register(Filter, 0), EFI_SUCCESS);
  ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA), EFI_SUCCESS);
  HubSnapshot Before = Snapshot();

  ASSERT_EQ(HoldHubLock(), EFI_SUCCESS);
  Firmware.ClearCallLog();
  EXPECT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA), EFI_ACCESS_DENIED);
  // Refused before RaiseTPL: the call log stays empty, and the lock and TPL stay as the holder set
  // them.
  EXPECT_TRUE(Firmware.CallLog().empty());
  EXPECT_TRUE(HubIsLocked());
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_NOTIFY);
  ReleaseHubLock();

  ExpectUnchanged(Before);
  ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA), EFI_SUCCESS);
  EXPECT_EQ(Drain(), (std::vector<uint64_t>{0, 1}));
}

TEST_F(RecordLogTest, MissingArgumentsAreRefusedBeforeTheLock) {
  EFI_GUID Guid = kGuidA;
  EFI_GUID Producer = kProducer;
  uint8_t Byte = 7;
  struct Case {
    const char *Name;
    EFI_GUID *RecordGuid;
    EFI_GUID *ProducerName;
    void *RawData;
    uint32_t RawDataSize;
  } Cases[] = {
      {"NullRecordGuid", nullptr, &Producer, &Byte, 1},
      {"NullProducer", &Guid, nullptr, &Byte, 1},
      {"NullDataWithSize", &Guid, &Producer, nullptr, 5},
  };
  // One stored record, so the snapshots have something to compare.
  ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA), EFI_SUCCESS);
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    HubSnapshot Before = Snapshot();
    Firmware.ClearCallLog();
    // Each case has exactly one bad argument; a null raw-data pointer is refused only together
    // with a nonzero size.
    EXPECT_EQ(Hub->LogData(Hub, Each.RecordGuid, Each.ProducerName, EFI_DATA_RECORD_CLASS_DATA, Each.RawData,
                           Each.RawDataSize),
              EFI_INVALID_PARAMETER);
    // No service is called, so these checks come before the lock.
    EXPECT_TRUE(Firmware.CallLog().empty());
    ExpectUnchanged(Before);
  }
}

TEST_F(RecordLogTest, RawDataSizeAtTheLimitOfA32BitRecordSize) {
  EFI_EVENT Filter = NewEvent();
  ASSERT_EQ(Register(Filter, 0), EFI_SUCCESS);
  EFI_GUID Guid = kGuidA;
  EFI_GUID Producer = kProducer;
  uint8_t Byte = 7;

  // 72 + size no longer fits in 32 bits: refused before anything is called.
  for (uint32_t Size : {0xFFFFFFFFu - 71u, 0xFFFFFFFFu}) {
    HubSnapshot Before = Snapshot();
    Firmware.ClearCallLog();
    // 0xFFFFFFFF - 71 gives 72 + size = 0x100000000, the first value past 32 bits.
    EXPECT_EQ(Hub->LogData(Hub, &Guid, &Producer, EFI_DATA_RECORD_CLASS_DATA, &Byte, Size), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Firmware.CallLog().empty());
    ExpectUnchanged(Before);
  }

  // The largest record that fits asks for its whole block; the pool refuses
  // it here. On IA32 that block lies past 4 GiB, where UINTN cannot count:
  // refused without asking, never asked for as its size cut to 32 bits.
  HubSnapshot Before = Snapshot();
  Firmware.ClearCallLog();
  Firmware.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  // 0xFFFFFFFF - 72 plus the 72-byte header gives a record size of exactly 0xFFFFFFFF.
  EXPECT_EQ(Hub->LogData(Hub, &Guid, &Producer, EFI_DATA_RECORD_CLASS_DATA, &Byte, 0xFFFFFFFFu - 72u),
            EFI_OUT_OF_RESOURCES);
  // Any allocation that is asked for must be for the entry plus the full 0xFFFFFFFF bytes.
  for (const substitute::CallRecord &Call : Firmware.CallsOf(Service::AllocatePool)) {
    EXPECT_EQ(uint64_t{Call.AllocatePool().Size}, sizeof(HUB_RECORD_ENTRY) + 0xFFFFFFFFull);
  }
  // With a 64-bit UINTN one allocation is asked for and fails by injection; with a 32-bit UINTN
  // none is asked for.
  EXPECT_EQ(Firmware.CallCount(Service::AllocatePool), sizeof(UINTN) == 8 ? 1u : 0u);
  ExpectUnchanged(Before);
}

// One record, one filter, and whether logging the record signals that filter.
struct MatchCase {
  const char *Name;
  uint64_t RecordClass;
  EFI_GUID RecordGuid;
  uint64_t FilterClass;
  // Null registers the filter without a GUID.
  const EFI_GUID *FilterGuid;
  bool Signalled;
};

// Makes GoogleTest print the case's name rather than its bytes.
void PrintTo(const MatchCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FilterMatchTest : public StartedHubTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(FilterMatchTest, SignalsExactlyTheMatchingFilter) {
  const MatchCase &Case = GetParam();
  EFI_EVENT Filter = NewEvent();
  ASSERT_EQ(Register(Filter, Case.FilterClass, Case.FilterGuid), EFI_SUCCESS);
  Firmware.ClearCallLog();
  ASSERT_EQ(Log(Case.RecordClass, Case.RecordGuid), EFI_SUCCESS);
  // SignalledEvents counts SignalEvent calls, and Notified counts the notifications that actually
  // ran.
  EXPECT_EQ(SignalledEvents().size(), Case.Signalled ? 1u : 0u);
  EXPECT_EQ(Notified.size(), Case.Signalled ? 1u : 0u);
}

// Classes match when they share a bit, and filter class 0 stands for the four standard bits only.
// A null or zero filter GUID matches any record GUID; otherwise the GUIDs must match exactly, zero
// record GUID included.
INSTANTIATE_TEST_SUITE_P(
    ClassesAndGuids, FilterMatchTest,
    ::testing::Values(MatchCase{"SharedBitOfTwo", 0x3, kGuidA, 0x2, &kGuidA, true},
                      MatchCase{"AllFourStandard", 0x3, kGuidA, 0xF, &kGuidA, true},
                      MatchCase{"NoSharedBit", 0x3, kGuidA, 0x4, &kGuidA, false},
                      MatchCase{"ClassZeroMeansAllFour", 0x8, kGuidA, 0, nullptr, true},
                      MatchCase{"ClassZeroExcludesHighBits", 0x10, kGuidA, 0, nullptr, false},
                      MatchCase{"HighBitShared", 0x30, kGuidA, 0x10, nullptr, true},
                      MatchCase{"ZeroGuidMatchesAnyGuid", 0x1, kGuidB, 0x1, &kZeroGuid, true},
                      MatchCase{"NullGuidMatchesAnyGuid", 0x1, kGuidB, 0x1, nullptr, true},
                      MatchCase{"SameGuid", 0x1, kGuidB, 0x1, &kGuidB, true},
                      MatchCase{"OtherGuid", 0x1, kGuidB, 0x1, &kGuidA, false},
                      MatchCase{"GuidDiffersInLastByte", 0x1, kGuidA, 0x1, &kGuidANearly, false},
                      MatchCase{"ZeroRecordGuidNeedsAnyGuidFilter", 0x1, kZeroGuid, 0x1, &kGuidA, false},
                      MatchCase{"GuidMatchesButClassDoesNot", 0x4, kGuidA, 0x1, &kGuidA, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(StartedHubTest, MatchingFiltersAreSignalledInRegistrationOrder) {
  EFI_EVENT Data = NewEvent();
  EFI_EVENT Other = NewEvent();
  EFI_EVENT Any = NewEvent();
  EFI_EVENT GuidB = NewEvent();
  ASSERT_EQ(Register(Data, EFI_DATA_RECORD_CLASS_DATA), EFI_SUCCESS);
  ASSERT_EQ(Register(Other, EFI_DATA_RECORD_CLASS_ERROR), EFI_SUCCESS);
  ASSERT_EQ(Register(Any, 0), EFI_SUCCESS);
  // Any and GuidB both use class 0 and differ only in GUID.
  ASSERT_EQ(Register(GuidB, 0, &kGuidB), EFI_SUCCESS);
  Firmware.ClearCallLog();

  ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA, kGuidA), EFI_SUCCESS);
  ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_ERROR | EFI_DATA_RECORD_CLASS_DATA, kGuidB), EFI_SUCCESS);
  // The data record under kGuidA signals Data and Any. The error and data record under kGuidB
  // signals all four, each time in registration order.
  std::vector<EFI_EVENT> Expected = {Data, Any, Data, Other, Any, GuidB};
  EXPECT_EQ(SignalledEvents(), Expected);
  EXPECT_EQ(Notified, Expected);
}

}  // namespace
}  // namespace hub_test
