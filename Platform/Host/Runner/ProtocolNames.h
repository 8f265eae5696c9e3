// Names of the protocols the firmware knows, for the shell's listings. Host C++.
#pragma once

#include <string>

#include "Uefi/Uefi.h"

namespace Runner {

// The protocol's short name ("SimpleNetwork", "ArpServiceBinding", ...), or its GUID as text
// when it is not one of ours.
std::string ProtocolName(const EFI_GUID &Guid);
// "8868E871-E4F1-11D3-BC22-0080C73C8881".
std::string GuidText(const EFI_GUID &Guid);

}  // namespace Runner
