// The multi-core information table of the host platform (see HostBootSupport.h).
#include "HostBootSupport.h"
#include "Platform/Host/Core/HostPlatform.h"

namespace Host {

// Publishes a table of cores whose records point at mailboxes inside this object, and takes the
// table back on destruction. Both vectors get their full size here and are not resized afterwards,
// which keeps the published addresses valid. The mailboxes start at 0, so a nonzero value shows a
// write.
MultiCoreInfo::MultiCoreInfo(const std::vector<Core> &Cores)
    : Records(Cores.size()), Mailboxes(Cores.size(), 0) {
  for (size_t I = 0; I < Cores.size(); ++I) {
    Records[I] = {};
    Records[I].ClusterAffinity = Cores[I].ClusterAffinity;
    Records[I].CoreAffinity = Cores[I].CoreAffinity;
    Records[I].ReleaseMailbox = reinterpret_cast<uint64_t>(&Mailboxes[I]);
  }
  Header.CoreCount = Records.size();
  Header.CoreInfo = Records.data();
  Platform::Current()->InstallConfigurationTable(gMultiCoreInfoTableGuid, &Header);
}

MultiCoreInfo::~MultiCoreInfo() {
  Platform *P = Platform::Current();
  // Once boot services have ended, the table is left as it is.
  if (P != nullptr && !P->BootServicesExited())
    P->InstallConfigurationTable(gMultiCoreInfoTableGuid, nullptr);
}

MULTI_CORE_INFO_TABLE *MultiCoreInfo::Table() { return &Header; }
CORE_INFO_RECORD &MultiCoreInfo::Record(size_t Index) { return Records.at(Index); }

// Answers from the mailbox array itself, so a changed ReleaseMailbox in a record does not alter
// the result.
uint64_t MultiCoreInfo::OriginalMailboxAddress(size_t Index) const {
  return reinterpret_cast<uint64_t>(&Mailboxes.at(Index));
}

uint32_t MultiCoreInfo::OriginalMailboxValue(size_t Index) const {
  return static_cast<uint32_t>(Mailboxes.at(Index));
}

}  // namespace Host
