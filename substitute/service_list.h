// The services the substitute firmware answers, one row each. Everything a
// service needs besides its behaviour is made from its row: the Service
// enumerator, the call record call::Name (one field per parameter), its
// alternative in CallArguments and its accessor on CallRecord, ServiceName,
// the declaration of the member SubstituteFirmware::Name, and the trampoline
// in the table slot that calls that member of the live firmware.
//
// To add a service (Stall, say):
//   1. Add its row:
//        SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, Stall,
//                           SUBSTITUTE_FIELD(UINTN, Microseconds))
//      that is: the accessor of the table that holds the slot (BootServices
//      or RuntimeServices), the slot's result and name, and its parameters
//      in order, named as support/efi names them.
//   2. Define the member in the source file of its kind, answering through
//      Serve so that the call is logged, hooked and can be made to fail:
//        EFI_STATUS SubstituteFirmware::Stall(UINTN Microseconds) {
//          return Serve(call::Stall{Microseconds}, [&] { return EFI_SUCCESS; });
//        }
// A row whose types differ from its slot's does not compile: the trampoline
// takes the member's types and the slot accepts only its own. A service that
// answers no status (as CopyMem) is also named among those InjectFailure
// refuses.
//
// SUBSTITUTE_TRANSFER rows are the Block I/O transfers of a RamBlockDevice:
// logged, hooked and failed like services, but answered by the device that
// owns the interface, so they get no member and no table slot here.
//
// Each includer defines SUBSTITUTE_SERVICE, SUBSTITUTE_TRANSFER and, where it
// reads the fields, SUBSTITUTE_FIELD, for what it makes of the rows; this file
// undefines them at its end. The order of the rows is the order of Service.

SUBSTITUTE_SERVICE(BootServices, EFI_TPL, RaiseTPL, SUBSTITUTE_FIELD(EFI_TPL, NewTpl))
SUBSTITUTE_SERVICE(BootServices, void, RestoreTPL, SUBSTITUTE_FIELD(EFI_TPL, OldTpl))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, AllocatePool,
                   SUBSTITUTE_FIELD(EFI_MEMORY_TYPE, PoolType)
                   SUBSTITUTE_FIELD(UINTN, Size)
                   SUBSTITUTE_FIELD(void **, Buffer))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, FreePool, SUBSTITUTE_FIELD(void *, Buffer))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, CreateEvent,
                   SUBSTITUTE_FIELD(uint32_t, Type)
                   SUBSTITUTE_FIELD(EFI_TPL, NotifyTpl)
                   SUBSTITUTE_FIELD(EFI_EVENT_NOTIFY, NotifyFunction)
                   SUBSTITUTE_FIELD(void *, NotifyContext)
                   SUBSTITUTE_FIELD(EFI_EVENT *, Event))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, SignalEvent, SUBSTITUTE_FIELD(EFI_EVENT, Event))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, CloseEvent, SUBSTITUTE_FIELD(EFI_EVENT, Event))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, InstallProtocolInterface,
                   SUBSTITUTE_FIELD(EFI_HANDLE *, Handle)
                   SUBSTITUTE_FIELD(const EFI_GUID *, Protocol)
                   SUBSTITUTE_FIELD(EFI_INTERFACE_TYPE, InterfaceType)
                   SUBSTITUTE_FIELD(void *, Interface))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, UninstallProtocolInterface,
                   SUBSTITUTE_FIELD(EFI_HANDLE, Handle)
                   SUBSTITUTE_FIELD(const EFI_GUID *, Protocol)
                   SUBSTITUTE_FIELD(void *, Interface))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, HandleProtocol,
                   SUBSTITUTE_FIELD(EFI_HANDLE, Handle)
                   SUBSTITUTE_FIELD(const EFI_GUID *, Protocol)
                   SUBSTITUTE_FIELD(void **, Interface))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, LocateDevicePath,
                   SUBSTITUTE_FIELD(const EFI_GUID *, Protocol)
                   SUBSTITUTE_FIELD(EFI_DEVICE_PATH_PROTOCOL **, DevicePath)
                   SUBSTITUTE_FIELD(EFI_HANDLE *, Device))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, ConnectController,
                   SUBSTITUTE_FIELD(EFI_HANDLE, ControllerHandle)
                   SUBSTITUTE_FIELD(EFI_HANDLE *, DriverImageHandle)
                   SUBSTITUTE_FIELD(EFI_DEVICE_PATH_PROTOCOL *, RemainingDevicePath)
                   SUBSTITUTE_FIELD(BOOLEAN, Recursive))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, DisconnectController,
                   SUBSTITUTE_FIELD(EFI_HANDLE, ControllerHandle)
                   SUBSTITUTE_FIELD(EFI_HANDLE, DriverImageHandle)
                   SUBSTITUTE_FIELD(EFI_HANDLE, ChildHandle))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, OpenProtocol,
                   SUBSTITUTE_FIELD(EFI_HANDLE, Handle)
                   SUBSTITUTE_FIELD(const EFI_GUID *, Protocol)
                   SUBSTITUTE_FIELD(void **, Interface)
                   SUBSTITUTE_FIELD(EFI_HANDLE, AgentHandle)
                   SUBSTITUTE_FIELD(EFI_HANDLE, ControllerHandle)
                   SUBSTITUTE_FIELD(uint32_t, Attributes))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, CloseProtocol,
                   SUBSTITUTE_FIELD(EFI_HANDLE, Handle)
                   SUBSTITUTE_FIELD(const EFI_GUID *, Protocol)
                   SUBSTITUTE_FIELD(EFI_HANDLE, AgentHandle)
                   SUBSTITUTE_FIELD(EFI_HANDLE, ControllerHandle))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, LocateHandleBuffer,
                   SUBSTITUTE_FIELD(EFI_LOCATE_SEARCH_TYPE, SearchType)
                   SUBSTITUTE_FIELD(const EFI_GUID *, Protocol)
                   SUBSTITUTE_FIELD(void *, SearchKey)
                   SUBSTITUTE_FIELD(UINTN *, NoHandles)
                   SUBSTITUTE_FIELD(EFI_HANDLE **, Buffer))
SUBSTITUTE_SERVICE(BootServices, EFI_STATUS, LocateProtocol,
                   SUBSTITUTE_FIELD(const EFI_GUID *, Protocol)
                   SUBSTITUTE_FIELD(void *, Registration)
                   SUBSTITUTE_FIELD(void **, Interface))
SUBSTITUTE_SERVICE(BootServices, void, CopyMem,
                   SUBSTITUTE_FIELD(void *, Destination)
                   SUBSTITUTE_FIELD(const void *, Source)
                   SUBSTITUTE_FIELD(UINTN, Length))
SUBSTITUTE_SERVICE(BootServices, void, SetMem,
                   SUBSTITUTE_FIELD(void *, Buffer)
                   SUBSTITUTE_FIELD(UINTN, Size)
                   SUBSTITUTE_FIELD(uint8_t, Value))
SUBSTITUTE_SERVICE(RuntimeServices, EFI_STATUS, GetTime,
                   SUBSTITUTE_FIELD(EFI_TIME *, Time)
                   SUBSTITUTE_FIELD(EFI_TIME_CAPABILITIES *, Capabilities))
SUBSTITUTE_SERVICE(RuntimeServices, EFI_STATUS, GetNextHighMonotonicCount, SUBSTITUTE_FIELD(uint32_t *, HighCount))

SUBSTITUTE_TRANSFER(ReadBlocks,
                    SUBSTITUTE_FIELD(EFI_BLOCK_IO_PROTOCOL *, This)
                    SUBSTITUTE_FIELD(uint32_t, MediaId)
                    SUBSTITUTE_FIELD(EFI_LBA, Lba)
                    SUBSTITUTE_FIELD(UINTN, BufferSize)
                    SUBSTITUTE_FIELD(void *, Buffer))
SUBSTITUTE_TRANSFER(WriteBlocks,
                    SUBSTITUTE_FIELD(EFI_BLOCK_IO_PROTOCOL *, This)
                    SUBSTITUTE_FIELD(uint32_t, MediaId)
                    SUBSTITUTE_FIELD(EFI_LBA, Lba)
                    SUBSTITUTE_FIELD(UINTN, BufferSize)
                    SUBSTITUTE_FIELD(void *, Buffer))

#undef SUBSTITUTE_SERVICE
#undef SUBSTITUTE_TRANSFER
#undef SUBSTITUTE_FIELD
