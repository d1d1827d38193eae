// Handle database rules that driver tests lean on: installation, the
// BY_DRIVER open rules, open records, uninstall while open, LocateDevicePath.
#include "substitute_fixture.h"

namespace substitute_test {
namespace {

using substitute::DevicePathBuilder;
using substitute::OpenRecord;

// The addresses of gWidget and gGadget serve as two distinct interface pointers; their contents
// are never read or written.
int gWidget;
int gGadget;

// A null *Handle makes the install create a handle, while a known handle gets the new protocol and
// keeps its value. The refused calls afterwards all answer EFI_INVALID_PARAMETER and leave the
// database as it was: a second interface under a GUID the handle already carries, a handle value
// the database never issued, and an interface type other than EFI_NATIVE_INTERFACE.
TEST_F(FirmwareTest, InstallCreatesOrExtendsHandlesAndRefusesWhatIsWrong) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Boot->InstallProtocolInterface(&Handle, &kWidgetGuid, EFI_NATIVE_INTERFACE, &gWidget), EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  EFI_HANDLE Same = Handle;
  ASSERT_EQ(Boot->InstallProtocolInterface(&Same, &kGadgetGuid, EFI_NATIVE_INTERFACE, &gGadget), EFI_SUCCESS);
  EXPECT_EQ(Same, Handle);
  EXPECT_EQ(Firmware.FindProtocol(Handle, kGadgetGuid), &gGadget);

  // Installing a GUID the handle already carries is refused, and the check below shows the first
  // interface, gWidget, is still the one found.
  EXPECT_EQ(Boot->InstallProtocolInterface(&Same, &kWidgetGuid, EFI_NATIVE_INTERFACE, &gGadget), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Firmware.FindProtocol(Handle, kWidgetGuid), &gWidget);
  // The address of gGadget was never returned as a handle, so the database treats it as unknown.
  EFI_HANDLE Unknown = reinterpret_cast<EFI_HANDLE>(&gGadget);
  EXPECT_EQ(Boot->InstallProtocolInterface(&Unknown, &kWidgetGuid, EFI_NATIVE_INTERFACE, &gWidget),
            EFI_INVALID_PARAMETER);
  EFI_HANDLE Fresh = nullptr;
  // An interface type cast from 1 is refused, and Fresh staying null shows no handle was created
  // for it.
  EXPECT_EQ(Boot->InstallProtocolInterface(&Fresh, &kWidgetGuid, static_cast<EFI_INTERFACE_TYPE>(1), &gWidget),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fresh, nullptr);
  // HandlesWith lists every handle carrying the GUID, so this proves none of the refused calls
  // left an extra handle behind.
  EXPECT_EQ(Firmware.HandlesWith(kWidgetGuid), std::vector<EFI_HANDLE>{Handle});
}

// HandleProtocol writes null into *Interface when the handle lacks the GUID, which the preset
// &gGadget makes visible. LocateProtocol finds the one handle carrying the widget GUID and returns
// its interface.
TEST_F(FirmwareTest, HandleProtocolAndLocateProtocol) {
  EFI_HANDLE Handle = Firmware.NewHandle(kWidgetGuid, &gWidget);
  void *Interface = &gGadget;
  EXPECT_EQ(Boot->HandleProtocol(Handle, &kGadgetGuid, &Interface), EFI_UNSUPPORTED);
  EXPECT_EQ(Interface, nullptr);
  EXPECT_EQ(Boot->HandleProtocol(Handle, &kWidgetGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &gWidget);
  // No handle carries the gadget GUID here, because the only handle was made with the widget GUID
  // alone.
  EXPECT_EQ(Boot->LocateProtocol(&kGadgetGuid, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Boot->LocateProtocol(&kWidgetGuid, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &gWidget);
}

// The count and buffer list only the handles with the widget GUID, in creation order, skipping the
// gadget handle made between them. The buffer is an ordinary tracked pool block, so the caller
// must release it with FreePool; the pool tests show that a block still live when the firmware is
// destroyed fails the test.
TEST_F(FirmwareTest, LocateHandleBufferHandsOutATrackedPoolBlock) {
  EFI_HANDLE First = Firmware.NewHandle(kWidgetGuid, &gWidget);
  Firmware.NewHandle(kGadgetGuid, &gGadget);
  EFI_HANDLE Second = Firmware.NewHandle(kWidgetGuid, &gGadget);
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  ASSERT_EQ(Boot->LocateHandleBuffer(ByProtocol, &kWidgetGuid, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Buffer[0], First);
  EXPECT_EQ(Buffer[1], Second);
  EXPECT_TRUE(Firmware.IsLiveBlock(Buffer));
  EXPECT_EQ(Boot->FreePool(Buffer), EFI_SUCCESS);
  // No handle in this test carries this GUID, so the lookup finds nothing and returns
  // EFI_NOT_FOUND.
  constexpr EFI_GUID Absent = {9, 9, 9, {9}};
  EXPECT_EQ(Boot->LocateHandleBuffer(ByProtocol, &Absent, nullptr, &Count, &Buffer), EFI_NOT_FOUND);
}

// One OpenProtocol case: what is already open, then the open under test.
struct OpenCase {
  const char *Name;
  uint32_t HeldAttributes;  // 0: nothing held
  // When true the earlier open is made by OtherDriver; otherwise it is made by Driver, the same
  // agent that makes the open under test.
  bool HeldByOtherAgent;
  // When false the controller carries only the gadget GUID, so the widget GUID being opened is
  // absent.
  bool ProtocolPresent;
  // Attributes of the open under test. Expected is its status, and InterfaceReturned says whether
  // *Interface ends up as &gWidget or as null.
  uint32_t Attributes;
  EFI_STATUS Expected;
  bool InterfaceReturned;
};

// Lets gtest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(const OpenCase &C, std::ostream *Out) { *Out << C.Name; }

class OpenRulesTest : public FirmwareTest, public ::testing::WithParamInterface<OpenCase> {};

// Both opens name Controller as the controller handle; only the agent differs between cases.
TEST_P(OpenRulesTest, OpenProtocolFollowsTheByDriverRules) {
  const OpenCase &C = GetParam();
  EFI_HANDLE Driver = Firmware.NewImageHandle();
  EFI_HANDLE OtherDriver = Firmware.NewImageHandle();
  EFI_HANDLE Controller = Firmware.NewHandle(kGadgetGuid, &gGadget);
  if (C.ProtocolPresent) {
    Firmware.AddProtocol(Controller, kWidgetGuid, &gWidget);
  }
  void *Interface = nullptr;
  // The earlier open must succeed for the case to mean anything, so a failure there stops the
  // test.
  if (C.HeldAttributes != 0) {
    EFI_HANDLE Holder = C.HeldByOtherAgent ? OtherDriver : Driver;
    ASSERT_EQ(Boot->OpenProtocol(Controller, &kWidgetGuid, &Interface, Holder, Controller, C.HeldAttributes),
              EFI_SUCCESS);
  }
  // &Firmware is neither &gWidget nor null, so the check below shows the call itself wrote
  // *Interface, whether it succeeded or not.
  Interface = &Firmware;
  EXPECT_EQ(Boot->OpenProtocol(Controller, &kWidgetGuid, &Interface, Driver, Controller, C.Attributes), C.Expected);
  EXPECT_EQ(Interface, C.InterfaceReturned ? static_cast<void *>(&gWidget) : nullptr);
}

// Each case's Name becomes the test name suffix. The cases trace these rules. A second BY_DRIVER
// open by the same agent answers EFI_ALREADY_STARTED but still returns the interface. One by
// another agent is denied and returns null. GET_PROTOCOL neither blocks nor is blocked by
// BY_DRIVER. EXCLUSIVE is refused as unsupported even when the protocol is present. Zero
// attributes are an invalid parameter.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRulesTest,
    ::testing::Values(
        OpenCase{"ByDriverAbsent", 0, false, false, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_UNSUPPORTED, false},
        OpenCase{"ByDriverFree", 0, false, true, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_SUCCESS, true},
        OpenCase{"ByDriverSameAgent", EFI_OPEN_PROTOCOL_BY_DRIVER, false, true, EFI_OPEN_PROTOCOL_BY_DRIVER,
                 EFI_ALREADY_STARTED, true},
        OpenCase{"ByDriverOtherAgent", EFI_OPEN_PROTOCOL_BY_DRIVER, true, true, EFI_OPEN_PROTOCOL_BY_DRIVER,
                 EFI_ACCESS_DENIED, false},
        OpenCase{"ByDriverOverGetProtocol", EFI_OPEN_PROTOCOL_GET_PROTOCOL, true, true, EFI_OPEN_PROTOCOL_BY_DRIVER,
                 EFI_SUCCESS, true},
        OpenCase{"GetProtocolWhileHeldByDriver", EFI_OPEN_PROTOCOL_BY_DRIVER, true, true,
                 EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS, true},
        OpenCase{"GetProtocolAbsent", 0, false, false, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_UNSUPPORTED, false},
        OpenCase{"ExclusiveUnsupported", 0, false, true, EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_UNSUPPORTED, false},
        OpenCase{"NoAttributes", 0, false, true, 0, EFI_INVALID_PARAMETER, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// An unknown handle, a null Interface with BY_DRIVER and an unknown agent are each refused with
// EFI_INVALID_PARAMETER. TEST_PROTOCOL accepts a null Interface. The final count shows none of
// these calls left a BY_DRIVER record.
TEST_F(FirmwareTest, OpenProtocolRefusesBadHandlesAndPointers) {
  EFI_HANDLE Driver = Firmware.NewImageHandle();
  EFI_HANDLE Controller = Firmware.NewHandle(kWidgetGuid, &gWidget);
  EFI_HANDLE Stale = reinterpret_cast<EFI_HANDLE>(&gGadget);
  void *Interface = nullptr;
  EXPECT_EQ(Boot->OpenProtocol(Stale, &kWidgetGuid, &Interface, Driver, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Boot->OpenProtocol(Controller, &kWidgetGuid, nullptr, Driver, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Boot->OpenProtocol(Controller, &kWidgetGuid, &Interface, Stale, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Boot->OpenProtocol(Controller, &kWidgetGuid, nullptr, Driver, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(Firmware.ByDriverOpenCount(), 0u);
}

TEST_F(FirmwareTest, OpenRecordsCountRepeatsAndCloseRemovesThem) {
  EFI_HANDLE Driver = Firmware.NewImageHandle();
  EFI_HANDLE Controller = Firmware.NewHandle(kWidgetGuid, &gWidget);
  void *Interface = nullptr;
  // Two identical GET_PROTOCOL opens by the same agent and controller merge into one record with
  // OpenCount 2 rather than making two records.
  for (int Open = 0; Open < 2; ++Open) {
    ASSERT_EQ(Boot->OpenProtocol(Controller, &kWidgetGuid, &Interface, Driver, Controller,
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
  }
  // A BY_DRIVER open by the same pair adds a separate record, giving two in all.
  ASSERT_EQ(Boot->OpenProtocol(Controller, &kWidgetGuid, &Interface, Driver, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  std::vector<OpenRecord> Records = Firmware.OpenRecords(Controller, kWidgetGuid);
  ASSERT_EQ(Records.size(), 2u);
  EXPECT_EQ(Records[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(Records[0].OpenCount, 2u);
  EXPECT_EQ(Records[0].Agent, Driver);
  EXPECT_EQ(Records[1].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(Firmware.ByDriverOpenCount(), 1u);

  EFI_HANDLE Other = Firmware.NewImageHandle();
  // CloseProtocol needs a record for the exact agent; Other never opened anything, so the answer
  // is EFI_NOT_FOUND.
  EXPECT_EQ(Boot->CloseProtocol(Controller, &kWidgetGuid, Other, Controller), EFI_NOT_FOUND);
  // The controller does not carry the gadget GUID at all, which is also EFI_NOT_FOUND, whereas the
  // unknown handle below gets EFI_INVALID_PARAMETER.
  EXPECT_EQ(Boot->CloseProtocol(Controller, &kGadgetGuid, Driver, Controller), EFI_NOT_FOUND);
  EXPECT_EQ(Boot->CloseProtocol(reinterpret_cast<EFI_HANDLE>(&gGadget), &kWidgetGuid, Driver, Controller),
            EFI_INVALID_PARAMETER);
  // One close removes every record of this agent and controller: the GET_PROTOCOL record with its
  // count of 2 and the BY_DRIVER one. A second close therefore finds nothing.
  EXPECT_EQ(Boot->CloseProtocol(Controller, &kWidgetGuid, Driver, Controller), EFI_SUCCESS);
  EXPECT_TRUE(Firmware.OpenRecords(Controller, kWidgetGuid).empty());
  EXPECT_EQ(Firmware.ByDriverOpenCount(), 0u);
  EXPECT_EQ(Boot->CloseProtocol(Controller, &kWidgetGuid, Driver, Controller), EFI_NOT_FOUND);
}

// A BY_DRIVER open blocks uninstall with EFI_ACCESS_DENIED and leaves the interface in place,
// while a GET_PROTOCOL open does not block it.
TEST_F(FirmwareTest, UninstallIsRefusedWhileADriverHoldsTheProtocol) {
  EFI_HANDLE Driver = Firmware.NewImageHandle();
  EFI_HANDLE Controller = Firmware.NewHandle(kWidgetGuid, &gWidget);
  void *Interface = nullptr;
  ASSERT_EQ(Boot->OpenProtocol(Controller, &kWidgetGuid, &Interface, Driver, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(Boot->UninstallProtocolInterface(Controller, &kWidgetGuid, &gWidget), EFI_ACCESS_DENIED);
  EXPECT_EQ(Firmware.FindProtocol(Controller, kWidgetGuid), &gWidget);
  // Uninstall matches the interface pointer as well as the GUID, so a wrong pointer is
  // EFI_NOT_FOUND, the same answer as an absent GUID.
  EXPECT_EQ(Boot->UninstallProtocolInterface(Controller, &kWidgetGuid, &gGadget), EFI_NOT_FOUND);
  EXPECT_EQ(Boot->UninstallProtocolInterface(Controller, &kGadgetGuid, &gGadget), EFI_NOT_FOUND);

  ASSERT_EQ(Boot->CloseProtocol(Controller, &kWidgetGuid, Driver, Controller), EFI_SUCCESS);
  // Reopening with GET_PROTOCOL leaves an open record which, unlike a BY_DRIVER one, lets the
  // uninstall below succeed.
  ASSERT_EQ(Boot->OpenProtocol(Controller, &kWidgetGuid, &Interface, Driver, Controller,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(Boot->UninstallProtocolInterface(Controller, &kWidgetGuid, &gWidget), EFI_SUCCESS);
  // The handle had nothing else, so it is gone, and a stale value stays unknown.
  EXPECT_FALSE(Firmware.HandleExists(Controller));
  // The new handle does not reuse the removed handle's value, so a stale handle never names a
  // fresh one.
  EFI_HANDLE Fresh = Firmware.NewHandle(kWidgetGuid, &gWidget);
  EXPECT_NE(Fresh, Controller);
}

// Removing one of two protocols keeps the handle; only the removed GUID stops being found.
TEST_F(FirmwareTest, UninstallKeepsAHandleThatStillCarriesProtocols) {
  EFI_HANDLE Controller = Firmware.NewHandle(kWidgetGuid, &gWidget);
  Firmware.AddProtocol(Controller, kGadgetGuid, &gGadget);
  EXPECT_EQ(Boot->UninstallProtocolInterface(Controller, &kWidgetGuid, &gWidget), EFI_SUCCESS);
  EXPECT_TRUE(Firmware.HandleExists(Controller));
  EXPECT_EQ(Firmware.FindProtocol(Controller, kWidgetGuid), nullptr);
}

// A bus, a controller on it and a partition below that, each with its own path.
class DevicePathTest : public FirmwareTest {
 protected:
  // The handle members below read these path members, and members are initialized in declaration
  // order, so the paths must stay declared above the handles. Each node is a four-byte header plus
  // its payload, so BusPath has a 12-byte node and a 4-byte end node.
  std::vector<uint8_t> BusPath = DevicePathBuilder().Node(2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}).End();
  // Prefix copies BusPath's nodes without its end node, so ControllerPath is the bus node, then a
  // 6-byte node, then the end node.
  std::vector<uint8_t> ControllerPath = DevicePathBuilder().Prefix(BusPath).Node(1, 1, {0, 0x1F}).End();
  std::vector<uint8_t> PartitionPath = DevicePathBuilder().Prefix(ControllerPath).Node(4, 1, {1, 0, 0, 0}).End();
  // SiblingPath shares the bus node with ControllerPath but differs in the second node's payload.
  std::vector<uint8_t> SiblingPath = DevicePathBuilder().Prefix(BusPath).Node(1, 1, {0, 0x1E}).End();
  // These handles carry only the device path protocol; each test adds the widget GUID to the
  // handles that should match.
  EFI_HANDLE Bus = Firmware.NewHandle(EFI_DEVICE_PATH_PROTOCOL::Guid, BusPath.data());
  EFI_HANDLE Controller = Firmware.NewHandle(EFI_DEVICE_PATH_PROTOCOL::Guid, ControllerPath.data());
  EFI_HANDLE Partition = Firmware.NewHandle(EFI_DEVICE_PATH_PROTOCOL::Guid, PartitionPath.data());

  // Copies the start pointer into Cursor so LocateDevicePath can advance it, then reports how many
  // bytes the cursor moved, which is the length of the matched prefix. The const_cast is needed
  // because the service takes a non-const path pointer.
  EFI_STATUS Locate(const std::vector<uint8_t> &Path, EFI_HANDLE *Found, size_t *Advanced) {
    auto *Start = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(Path.data()));
    EFI_DEVICE_PATH_PROTOCOL *Cursor = Start;
    EFI_STATUS Status = Boot->LocateDevicePath(&kWidgetGuid, &Cursor, Found);
    *Advanced = static_cast<size_t>(reinterpret_cast<uint8_t *>(Cursor) - reinterpret_cast<uint8_t *>(Start));
    return Status;
  }
};

// A node with 8 payload bytes takes 12 bytes, with the third byte holding that length, and the end
// node adds 4, making 16 for BusPath. ControllerPath adds a 6-byte node for a total of 22, and its
// first 12 bytes equal BusPath without the end node.
TEST_F(DevicePathTest, BuilderPacksNodesAndTheEndNode) {
  EXPECT_EQ(BusPath.size(), 12u + 4u);
  EXPECT_EQ(BusPath[2], 12);
  EXPECT_EQ(std::vector<uint8_t>(BusPath.end() - 4, BusPath.end()), (std::vector<uint8_t>{0x7F, 0xFF, 4, 0}));
  EXPECT_EQ(ControllerPath.size(), 12u + 6u + 4u);
  EXPECT_TRUE(std::equal(BusPath.begin(), BusPath.end() - 4, ControllerPath.begin()));
}

// With only Bus carrying the widget GUID, the partition path resolves to Bus and the cursor moves
// 12 bytes, past the bus node.
TEST_F(DevicePathTest, TheDeepestHandleWhosePathIsAPrefixIsFound) {
  Firmware.AddProtocol(Bus, kWidgetGuid, nullptr);
  EFI_HANDLE Found = nullptr;
  size_t Advanced = 0;
  ASSERT_EQ(Locate(PartitionPath, &Found, &Advanced), EFI_SUCCESS);
  EXPECT_EQ(Found, Bus);
  EXPECT_EQ(Advanced, 12u);

  // Once Controller also carries the GUID, the deeper match wins and the cursor moves 12 + 6 = 18
  // bytes.
  Firmware.AddProtocol(Controller, kWidgetGuid, nullptr);
  ASSERT_EQ(Locate(PartitionPath, &Found, &Advanced), EFI_SUCCESS);
  EXPECT_EQ(Found, Controller);
  EXPECT_EQ(Advanced, 18u);
  ASSERT_EQ(Locate(ControllerPath, &Found, &Advanced), EFI_SUCCESS);
  EXPECT_EQ(Found, Controller);

  // A sibling shares the bus but not the controller node.
  ASSERT_EQ(Locate(SiblingPath, &Found, &Advanced), EFI_SUCCESS);
  EXPECT_EQ(Found, Bus);

  // Depth decides, not the order in which handles appeared.
  std::vector<uint8_t> SecondBusPath = BusPath;
  // SecondBusPath is a separate copy with the same bytes as BusPath, so its handle matches exactly
  // as deep as Bus.
  EFI_HANDLE SecondBus = Firmware.NewHandle(EFI_DEVICE_PATH_PROTOCOL::Guid, SecondBusPath.data());
  Firmware.AddProtocol(SecondBus, kWidgetGuid, nullptr);
  ASSERT_EQ(Locate(PartitionPath, &Found, &Advanced), EFI_SUCCESS);
  EXPECT_EQ(Found, Controller);
}

// Neither path-less handle can match, and Unrelated's path differs from BusPath in its payload, so
// no prefix of the partition path is found. The call returns EFI_NOT_FOUND, leaves the cursor
// where it was and sets Found to null.
TEST_F(DevicePathTest, NothingFoundWhenNoHandleOnThePathCarriesTheProtocol) {
  // A handle with the protocol but without a device path never matches.
  Firmware.NewHandle(kWidgetGuid, nullptr);
  EFI_HANDLE Unrelated = Firmware.NewHandle(kWidgetGuid, nullptr);
  std::vector<uint8_t> Elsewhere = DevicePathBuilder().Node(2, 1, {0xD0, 0x41, 0x03, 0x0A, 1, 0, 0, 0}).End();
  Firmware.AddProtocol(Unrelated, EFI_DEVICE_PATH_PROTOCOL::Guid, Elsewhere.data());
  EFI_HANDLE Found = nullptr;
  size_t Advanced = 0;
  EXPECT_EQ(Locate(PartitionPath, &Found, &Advanced), EFI_NOT_FOUND);
  EXPECT_EQ(Advanced, 0u);
  EXPECT_EQ(Found, nullptr);

  EFI_DEVICE_PATH_PROTOCOL *Cursor = nullptr;
  // A null path pointer is refused with EFI_INVALID_PARAMETER, whether it is *DevicePath or
  // DevicePath itself.
  EXPECT_EQ(Boot->LocateDevicePath(&kWidgetGuid, &Cursor, &Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Boot->LocateDevicePath(&kWidgetGuid, nullptr, &Found), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace substitute_test
