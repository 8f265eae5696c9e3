// HOB list access (over Pi/PiHob.h) and the DXE services lookup. The HOB list and the DXE
// services table belong to the firmware; nothing here allocates.
#pragma once

#include "Pi/PiHob.h"
#include "Pi/DxeServices.h"
#include "Runtime/Base.h"

#define GET_HOB_TYPE(HobStart) (((const EFI_HOB_GENERIC_HEADER *)(HobStart))->HobType)
#define GET_HOB_LENGTH(HobStart) (((const EFI_HOB_GENERIC_HEADER *)(HobStart))->HobLength)
#define GET_NEXT_HOB(HobStart) ((VOID *)((UINT8 *)(HobStart) + GET_HOB_LENGTH(HobStart)))
#define END_OF_HOB_LIST(HobStart) (GET_HOB_TYPE(HobStart) == EFI_HOB_TYPE_END_OF_HOB_LIST)
// Data and data size of a GUID-extension HOB.
#define GET_GUID_HOB_DATA(GuidHob) ((VOID *)((UINT8 *)(GuidHob) + sizeof(EFI_HOB_GUID_TYPE)))
#define GET_GUID_HOB_DATA_SIZE(GuidHob) \
  ((UINT16)(GET_HOB_LENGTH(GuidHob) - sizeof(EFI_HOB_GUID_TYPE)))

// Start of the HOB list (the gEfiHobListGuid configuration table), or null when the firmware
// publishes none.
VOID *GetHobList();
// First HOB of Type at or after HobStart, or null at the end of the list. A HOB shorter than
// its generic header ends the walk.
VOID *GetNextHob(UINT16 Type, const VOID *HobStart);
// First HOB of Type in the list, or null.
VOID *GetFirstHob(UINT16 Type);
// First GUID-extension HOB named Guid at or after HobStart / in the list, or null.
VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart);
VOID *GetFirstGuidHob(const EFI_GUID *Guid);
// The DXE services table (gEfiDxeServicesTableGuid configuration table), or null.
DXE_SERVICES *GetDxeServicesTable();
