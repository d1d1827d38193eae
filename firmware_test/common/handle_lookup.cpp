/*
 * Wraps LocateHandleBuffer; on any error the list comes back empty, so callers' loops run zero
 * times and FreeHandles has nothing to free.
 */
#include "firmware_test/common/handle_lookup.h"

HANDLE_LIST HandlesWith(const EFI_GUID &Protocol) {
  HANDLE_LIST List{nullptr, 0};
  if (EFI_ERROR(gBootServices->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &List.Count, &List.Handles))) {
    List.Count = 0;
    List.Handles = nullptr;
  }
  return List;
}

void FreeHandles(HANDLE_LIST *List) {
  if (List->Handles != nullptr) {
    gBootServices->FreePool(List->Handles);
  }
  List->Handles = nullptr;
  List->Count = 0;
}
