#include "VirtualNic.h"

namespace Host {

VirtualNic::VirtualNic(VirtualLan &LanRef, const NicOptions &Options)
    : Lan(LanRef),
      Core(LanRef.Owner(), Options,
           {.Send = [this](const Frame &Untagged) { Lan.Transmit(PortId, Untagged); },
            .Poll = {}}) {
  if (EFI_ERROR(Core.Status())) return;
  PortId = Lan.Attach(Options.VlanId, [this](const Frame &Bytes) { Core.Deliver(Bytes); });
}

// The port goes first, so nothing reaches the core while it disconnects the drivers.
VirtualNic::~VirtualNic() {
  if (PortId != 0) Lan.Detach(PortId);
}

}  // namespace Host
