// ConnectController and DisconnectController drive a tiny binding the way
// the drivers' own tests rely on.
#include <string>

#include "substitute_fixture.h"
#include "support/container_of.h"

namespace substitute_test {
namespace {

// A driver that binds to controllers carrying the widget protocol, opening
// it by driver as a real one does.
struct TinyDriver {
  // The firmware passes callbacks a pointer to this member only, and DriverOf steps back from it
  // to the whole TinyDriver.
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  // Shared by both drivers of a test, so one string records the interleaving: each callback
  // appends S, B or E followed by Name.
  std::string *Trace;
  char Name;
  // An error here makes Start return before opening anything, so a failed Start leaves no open
  // record behind.
  EFI_STATUS StartResult;
  EFI_STATUS StopResult;
};

// Valid only for bindings embedded in a TinyDriver, which is how every binding in these tests is
// built.
TinyDriver *DriverOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return CONTAINER_OF(This, TinyDriver, Binding); }

EFI_BOOT_SERVICES *LiveBoot() { return substitute::SubstituteFirmware::Active()->BootServices(); }

// Probes by opening the widget protocol by driver and closing it again. The probe fails for a
// controller without the protocol, or one that another driver already holds by driver.
EFI_STATUS EFIAPI TinySupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  TinyDriver *Driver = DriverOf(This);
  *Driver->Trace += std::string("S") + Driver->Name;
  void *Interface = nullptr;
  EFI_STATUS Status = LiveBoot()->OpenProtocol(Controller, &kWidgetGuid, &Interface, This->DriverBindingHandle,
                                               Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Closing at once means Supported leaves no record behind, and Start takes its own.
  LiveBoot()->CloseProtocol(Controller, &kWidgetGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TinyStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  TinyDriver *Driver = DriverOf(This);
  *Driver->Trace += std::string("B") + Driver->Name;
  if (EFI_ERROR(Driver->StartResult)) {
    return Driver->StartResult;
  }
  void *Interface = nullptr;
  // This open record, with DriverBindingHandle as agent, is what later Supported probes collide
  // with and what Stop releases.
  return LiveBoot()->OpenProtocol(Controller, &kWidgetGuid, &Interface, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
}

EFI_STATUS EFIAPI TinyStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                           EFI_HANDLE *ChildBuffer) {
  TinyDriver *Driver = DriverOf(This);
  *Driver->Trace += std::string("E") + Driver->Name;
  // The tiny driver creates no children, so Disconnect must pass zero and no buffer.
  EXPECT_EQ(Children, 0u);
  EXPECT_EQ(ChildBuffer, nullptr);
  if (EFI_ERROR(Driver->StopResult)) {
    return Driver->StopResult;
  }
  // Releasing the by-driver record is what brings ByDriverOpenCount back to zero.
  return LiveBoot()->CloseProtocol(Controller, &kWidgetGuid, This->DriverBindingHandle, Controller);
}

class ConnectionTest : public FirmwareTest {
 protected:
  // Declared before the drivers so it is constructed before Make hands them its address.
  std::string Trace;
  // High gets the larger version so ConnectController tries it first.
  TinyDriver Low = Make('L', 0x10);
  TinyDriver High = Make('H', 0x20);
  int Widget = 0;
  EFI_HANDLE Controller = Firmware.NewHandle(kWidgetGuid, &Widget);

  TinyDriver Make(char Name, uint32_t Version) {
    // Image and binding handles stay null until Register gives them one.
    TinyDriver Driver{{&TinySupported, &TinyStart, &TinyStop, Version, nullptr, nullptr},
                      &Trace, Name, EFI_SUCCESS, EFI_SUCCESS};
    return Driver;
  }
  // The image handle doubles as the binding handle. Driver must stay put afterwards, since its
  // Binding address is installed.
  void Register(TinyDriver &Driver) {
    EFI_HANDLE Image = Firmware.NewImageHandle();
    Driver.Binding.ImageHandle = Image;
    Driver.Binding.DriverBindingHandle = Image;
    Firmware.AddProtocol(Image, EFI_DRIVER_BINDING_PROTOCOL::Guid, &Driver.Binding);
  }
};

TEST_F(ConnectionTest, BindingsAreTriedByVersionAndTheFirstStartWins) {
  Register(Low);
  Register(High);
  EXPECT_EQ(Boot->ConnectController(Controller, nullptr, nullptr, 0), EFI_SUCCESS);
  // The lower version finds the protocol held and is never started.
  EXPECT_EQ(Trace, "SHBHSL");
  ASSERT_EQ(Firmware.OpenRecords(Controller, kWidgetGuid).size(), 1u);
  EXPECT_EQ(Firmware.OpenRecords(Controller, kWidgetGuid)[0].Agent, High.Binding.DriverBindingHandle);

  Trace.clear();
  // Only High holds the controller, so only its Stop runs.
  EXPECT_EQ(Boot->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Trace, "EH");
  EXPECT_EQ(Firmware.ByDriverOpenCount(), 0u);
}

TEST_F(ConnectionTest, OnlyTheListedImagesAreTried) {
  Register(Low);
  Register(High);
  // The list is null-terminated and names only Low, so High is never probed.
  EFI_HANDLE Images[] = {Low.Binding.ImageHandle, nullptr};
  EXPECT_EQ(Boot->ConnectController(Controller, Images, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Trace, "SLBL");
}

TEST_F(ConnectionTest, NotFoundWhenNoStartSucceeds) {
  Register(Low);
  Low.StartResult = EFI_DEVICE_ERROR;
  EXPECT_EQ(Boot->ConnectController(Controller, nullptr, nullptr, 0), EFI_NOT_FOUND);
  int Other = 0;
  EFI_HANDLE Unsupported = Firmware.NewHandle(kGadgetGuid, &Other);
  Trace.clear();
  // Low's probe fails on a controller without the widget protocol, so Start is never reached.
  EXPECT_EQ(Boot->ConnectController(Unsupported, nullptr, nullptr, 0), EFI_NOT_FOUND);
  EXPECT_EQ(Trace, "SL");
  // The address of a local int is not a handle the firmware created.
  EXPECT_EQ(Boot->ConnectController(reinterpret_cast<EFI_HANDLE>(&Other), nullptr, nullptr, 0), EFI_INVALID_PARAMETER);
}

TEST_F(ConnectionTest, DisconnectPassesOnStopsFailureAndFiltersByImage) {
  Register(Low);
  ASSERT_EQ(Boot->ConnectController(Controller, nullptr, nullptr, 0), EFI_SUCCESS);
  Trace.clear();
  EFI_HANDLE Unrelated = Firmware.NewImageHandle();
  // Stop runs only for drivers whose image matches, and none does here.
  EXPECT_EQ(Boot->DisconnectController(Controller, Unrelated, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Trace, "");

  Low.StopResult = EFI_DEVICE_ERROR;
  // Stop's error is passed on and its record stays open, so the controller is still connected.
  EXPECT_EQ(Boot->DisconnectController(Controller, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(Firmware.ByDriverOpenCount(), 1u);
  Low.StopResult = EFI_SUCCESS;
  EXPECT_EQ(Boot->DisconnectController(Controller, Low.Binding.ImageHandle, nullptr), EFI_SUCCESS);
  // One E from the failed Stop, one from this successful one.
  EXPECT_EQ(Trace, "ELEL");
  // Nothing connected any more: success, and no Stop.
  EXPECT_EQ(Boot->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Trace, "ELEL");
}

}  // namespace
}  // namespace substitute_test
