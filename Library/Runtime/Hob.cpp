// HOB list walking and the DXE services lookup. Both tables belong to the firmware.
#include "Runtime/Hob.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/UefiLib.h"

// Finds the firmware's HOB list and DXE services table through the system configuration table and
// searches the HOBs by type or GUID. Results point into the firmware's own list, so callers must
// not free them. A missing list travels through the searches as null.
VOID *GetHobList() {
  VOID *HobList = nullptr;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &HobList))) return nullptr;
  return HobList;
}

// The search includes HobStart itself. To find a later match, pass the address after the previous
// hit, or the same HOB comes back.
VOID *GetNextHob(UINT16 Type, const VOID *HobStart) {
  const UINT8 *Hob = (const UINT8 *)HobStart;
  if (Hob == nullptr) return nullptr;
  while (!END_OF_HOB_LIST(Hob)) {
    if (GET_HOB_TYPE(Hob) == Type) return (VOID *)Hob;
    // A HOB shorter than its header cannot be stepped over: treat it as the end.
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    Hob += GET_HOB_LENGTH(Hob);
  }
  return nullptr;
}

VOID *GetFirstHob(UINT16 Type) { return GetNextHob(Type, GetHobList()); }

VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart) {
  const UINT8 *Hob = (const UINT8 *)GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, HobStart);
  while (Hob != nullptr) {
    // A HOB too short to hold a full GUID is not compared.
    if (GET_HOB_LENGTH(Hob) >= sizeof(EFI_HOB_GUID_TYPE)) {
      EFI_GUID Name;
      CopyMem(&Name, Hob + offsetof(EFI_HOB_GUID_TYPE, Name), sizeof(Name));
      if (CompareGuid(&Name, Guid)) return (VOID *)Hob;
    }
    Hob = (const UINT8 *)GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, Hob + GET_HOB_LENGTH(Hob));
  }
  return nullptr;
}

VOID *GetFirstGuidHob(const EFI_GUID *Guid) { return GetNextGuidHob(Guid, GetHobList()); }

DXE_SERVICES *GetDxeServicesTable() {
  VOID *Table = nullptr;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiDxeServicesTableGuid, &Table))) {
    return nullptr;
  }
  return (DXE_SERVICES *)Table;
}
