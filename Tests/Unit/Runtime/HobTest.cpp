// HOB list walking over the platform's list and over hand-built lists, and the DXE services
// lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Host/Core/PlatformTest.h"
#include "Runtime/Hob.h"
#include "Runtime/UefiLib.h"

namespace {

using HobAccess = Host::PlatformTest;

// The two GUIDs differ in each of their fields, so a lookup for one cannot match the other even if
// it compares just a part.
const EFI_GUID GuidA = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
const EFI_GUID GuidB = {0x88888888, 0x9999, 0xaaaa, {0xb, 0xb, 0xc, 0xc, 0xd, 0xd, 0xe, 0xe}};

// Appends a HOB of Type with Payload (padded to a multiple of 8) to List.
void AddHob(std::vector<UINT64> &List, UINT16 Type, const void *Payload, size_t Size) {
  // Rounds header plus payload up to 8 bytes. With the 8-byte header, a 2-byte payload gives 17 &
  // ~7 = 16, and a 20-byte one gives 35 & ~7 = 32. HobLength carries the rounded value, so the
  // next HOB starts aligned.
  size_t Length = (sizeof(EFI_HOB_GENERIC_HEADER) + Size + 7) & ~size_t(7);
  std::vector<UINT8> Hob(Length, 0);
  EFI_HOB_GENERIC_HEADER Header = {Type, (UINT16)Length, 0};
  std::memcpy(Hob.data(), &Header, sizeof(Header));
  // The end marker passes a null Payload with Size 0, and memcpy must not be given a null pointer.
  if (Size) std::memcpy(Hob.data() + sizeof(Header), Payload, Size);
  size_t At = List.size();
  // Growing the vector can move its storage, so HOB pointers are taken only after the last HOB has
  // been added.
  List.resize(At + Length / 8);
  std::memcpy(&List[At], Hob.data(), Length);
}

void AddGuidHob(std::vector<UINT64> &List, const EFI_GUID &Guid, UINT32 Data) {
  // GUID first, then the data: 16 + 4 = 20 bytes, which AddHob turns into a 32-byte HOB.
  UINT8 Payload[sizeof(EFI_GUID) + sizeof(Data)];
  std::memcpy(Payload, &Guid, sizeof(Guid));
  std::memcpy(Payload + sizeof(Guid), &Data, sizeof(Data));
  AddHob(List, EFI_HOB_TYPE_GUID_EXTENSION, Payload, sizeof(Payload));
}

TEST_F(HobAccess, ResourceDescriptorsFromThePlatformList) {
  Platform().SetHobResourceDescriptors({
      {EFI_RESOURCE_SYSTEM_MEMORY, 0x7, 0x40000000, 0x20000000, GuidA},
      {EFI_RESOURCE_MEMORY_MAPPED_IO, 0x1, 0x09000000, 0x1000, {}},
  });
  EXPECT_EQ(GetHobList(), Platform().HobList());
  EXPECT_NE(GetFirstHob(EFI_HOB_TYPE_HANDOFF), nullptr);

  std::vector<EFI_HOB_RESOURCE_DESCRIPTOR> Found;
  // The search tests its starting HOB too, so the step has to go past the current match first, or
  // the loop would find the same descriptor forever.
  for (VOID *Hob = GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob))) {
    // Checked before the copy below, which reads a whole descriptor.
    ASSERT_EQ(GET_HOB_LENGTH(Hob), sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
    Found.push_back(*(EFI_HOB_RESOURCE_DESCRIPTOR *)Hob);
  }
  ASSERT_EQ(Found.size(), 2u);
  EXPECT_EQ(Found[0].ResourceType, EFI_RESOURCE_SYSTEM_MEMORY);
  EXPECT_EQ(Found[0].PhysicalStart, 0x40000000u);
  EXPECT_EQ(Found[0].ResourceLength, 0x20000000u);
  EXPECT_EQ(Found[0].ResourceAttribute, 0x7u);
  EXPECT_TRUE(Found[0].Owner == GuidA);
  EXPECT_EQ(Found[1].ResourceType, EFI_RESOURCE_MEMORY_MAPPED_IO);
  EXPECT_EQ(Found[1].PhysicalStart, 0x09000000u);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_FV), nullptr);
}

TEST_F(HobAccess, GuidExtensionsAndMalformedLists) {
  std::vector<UINT64> List;
  AddGuidHob(List, GuidA, 0xAAAA);
  AddHob(List, EFI_HOB_TYPE_CPU, "\x30\x10", 2);
  AddGuidHob(List, GuidB, 0xBBBB);
  AddGuidHob(List, GuidA, 0xCCCC);
  AddHob(List, EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0);

  // Has to step over a GUID HOB with another GUID and over a HOB of another type.
  VOID *B = GetNextGuidHob(&GuidB, List.data());
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(B), 8u) << "4 data bytes padded to 8";
  EXPECT_EQ(*(UINT32 *)GET_GUID_HOB_DATA(B), 0xBBBBu);
  VOID *A1 = GetNextGuidHob(&GuidA, List.data());
  ASSERT_NE(A1, nullptr);
  // Starting at A1 itself would return A1 again, with 0xAAAA.
  VOID *A2 = GetNextGuidHob(&GuidA, GET_NEXT_HOB(A1));
  ASSERT_NE(A2, nullptr);
  EXPECT_EQ(*(UINT32 *)GET_GUID_HOB_DATA(A2), 0xCCCCu);
  EXPECT_EQ(GetNextGuidHob(&GuidA, GET_NEXT_HOB(A2)), nullptr);
  EXPECT_EQ(GetNextGuidHob(&gEfiHobListGuid, List.data()), nullptr);
  EXPECT_NE(GetNextHob(EFI_HOB_TYPE_CPU, List.data()), nullptr);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_FV, nullptr), nullptr);

  // A HOB claiming zero length would make the walk spin in place: it ends the walk instead.
  std::vector<UINT64> Broken;
  AddHob(Broken, EFI_HOB_TYPE_CPU, "\x30\x10", 2);
  // This HOB sits right behind the broken one, so a null result below means that the walk stopped,
  // not that the type is absent.
  AddHob(Broken, EFI_HOB_TYPE_MEMORY_POOL, nullptr, 0);
  ((EFI_HOB_GENERIC_HEADER *)Broken.data())->HobLength = 0;
  AddHob(Broken, EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_MEMORY_POOL, Broken.data()), nullptr);
}

TEST_F(HobAccess, DxeServicesTableLookup) {
  // Remembers an entry that was there before, so that the test can put it back for those that
  // follow.
  VOID *Existing = nullptr;
  bool Published = !EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiDxeServicesTableGuid, &Existing));
  // Static storage keeps the pointer handed to the platform valid after this function returns.
  static DXE_SERVICES Table = {};
  Table.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  ASSERT_EQ(Platform().InstallConfigurationTable(gEfiDxeServicesTableGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(GetDxeServicesTable(), &Table);
  if (Published) {
    Platform().InstallConfigurationTable(gEfiDxeServicesTableGuid, Existing);
  } else {
    // Installing null takes the entry away. The lookup must then return null, so it may not hold
    // on to the pointer it returned above.
    Platform().InstallConfigurationTable(gEfiDxeServicesTableGuid, nullptr);
    EXPECT_EQ(GetDxeServicesTable(), nullptr);
  }
}

}  // namespace
