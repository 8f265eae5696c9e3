// The input path of a service: the receive loop on the default interface and the reassembly
// table with its aging.
#include "Ip4Input.h"

#include "Ip4Impl.h"

VOID ReassemblyTableInit(Ip4ReassemblyTable *Table) {
  for (LIST_ENTRY &Bucket : Table->Bucket) InitializeListHead(&Bucket);
}

VOID ReassemblyEntryFree(ReassemblyEntry *Entry) {
  NetBufFreeList(&Entry->Fragments);
  FreePool(Entry);
}

VOID ReassemblyTableClean(Ip4ReassemblyTable *Table) {
  for (LIST_ENTRY &Bucket : Table->Bucket) {
    while (!IsListEmpty(&Bucket)) {
      ReassemblyEntryFree(BASE_CR(NetListTakeFirst(&Bucket), ReassemblyEntry, Link));
    }
  }
}

// Header validation, reassembly and the dispatch to ICMP, IGMP and the instances come with the
// datagram input path. Until then every frame is counted as dropped and handed back to MNP, and
// the loop keeps its one receive posted.
VOID AcceptFrame(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                 VOID *Context) {
  auto *Service = static_cast<Ip4Service *>(Context);
  if (EFI_ERROR(IoStatus) || Service->State == Ip4ServiceState::Destroying) {
    if (Packet != nullptr) NetBufRelease(Packet);
    return;
  }
  if (Packet != nullptr) {
    Service->InputStatistics.FramesReceived++;
    Service->InputStatistics.DroppedNotProcessed++;
  }
  if (Service->DefaultInterface != nullptr) {
    Ip4InterfaceReceive(Service->DefaultInterface, nullptr, AcceptFrame, Service);
  }
  if (Packet != nullptr) NetBufRelease(Packet);
}

VOID AgePackets(Ip4Service *Service) {
  for (LIST_ENTRY &Bucket : Service->ReassemblyTable.Bucket) {
    LIST_ENTRY *Link;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Link, Next, &Bucket) {
      ReassemblyEntry *Entry = BASE_CR(Link, ReassemblyEntry, Link);
      if (Entry->Life <= 0 || --Entry->Life > 0) continue;
      RemoveEntryList(Link);
      ReassemblyEntryFree(Entry);
    }
  }
}
