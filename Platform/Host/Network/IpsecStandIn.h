// An EFI_IPSEC2_PROTOCOL stand-in for tests of IP drivers. Host C++.
//
// It can be installed (on a handle of its own) and uninstalled at any time, its DisabledFlag
// switched, and its ProcessExt told what to do with each datagram:
//   - PassThrough: return EFI_SUCCESS and change nothing (the caller's table stays);
//   - Fail: return a given error status (the datagram is to be discarded);
//   - Rebuild: return a new fragment table over buffers of the stand-in that hold the
//     datagram's payload after an optional transform, cut into pieces of a given size, plus a
//     recycle event. The buffers live until the caller signals that event; Outstanding() counts
//     the tables not yet recycled.
// Every call is recorded (direction, NIC handle, the wire-order header, options and payload).
// DisabledEvent is null: IP drivers only read DisabledFlag.
//
// Lifetime: belongs to the platform current when it is made; the destructor uninstalls and
// closes what is still outstanding, which needs that platform (unless Retire ran first). A
// driver that located the protocol must not use it after the stand-in is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "HostPlatform.h"
#include "Protocol/Ipsec.h"

namespace Host {

class IpsecStandIn {
 public:
  enum class Action { PassThrough, Fail, Rebuild };
  // The payload the rebuilt table carries, from the payload the caller passed.
  using Transform = std::function<std::vector<uint8_t>(EFI_IPSEC_TRAFFIC_DIR Direction,
                                                       const std::vector<uint8_t> &Payload)>;

  struct Call {
    EFI_IPSEC_TRAFFIC_DIR Direction;
    EFI_HANDLE NicHandle;
    uint8_t IpVersion;
    std::vector<uint8_t> Header;  // the 20 fixed bytes as passed (wire order)
    std::vector<uint8_t> Options;
    std::vector<uint8_t> Payload;  // every fragment, in order
  };

  explicit IpsecStandIn(Platform &Owner);
  ~IpsecStandIn();
  IpsecStandIn(const IpsecStandIn &) = delete;
  IpsecStandIn &operator=(const IpsecStandIn &) = delete;

  // Installs the protocol on a new handle / removes it. The status of the boot service.
  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  bool Installed() const { return Handle != nullptr; }
  // Uninstalls, sets DisabledFlag and closes the recycle events still outstanding (freeing
  // their buffers). The record stays readable, disabled, for a driver that still holds it, so
  // that a test can give every platform resource back before its leak check and destroy the
  // stand-in after the platform (the destructor then touches nothing).
  void Retire();

  void SetDisabled(bool Disabled) { Record.Protocol.DisabledFlag = Disabled ? TRUE : FALSE; }

  void PassThrough() { Mode = Action::PassThrough; }
  void Fail(EFI_STATUS Status) {
    Mode = Action::Fail;
    FailStatus = Status;
  }
  // Rebuild with Change (identity when empty) into pieces of at most PieceSize (> 0) bytes.
  // With ZeroInboundHeader the header of inbound datagrams is cleared, as a driver does when
  // it hands back an inner datagram that starts with its own header.
  void Rebuild(Transform Change = {}, size_t PieceSize = 512, bool ZeroInboundHeader = false);

  const std::vector<Call> &Calls() const { return Log; }
  size_t CallCount(EFI_IPSEC_TRAFFIC_DIR Direction) const;
  size_t Outstanding() const { return Live.size(); }
  uint64_t Recycled() const { return RecycledCount; }
  EFI_IPSEC2_PROTOCOL *Protocol() { return &Record.Protocol; }

 private:
  // The installed interface; the stand-in is found from it (Protocol is the first member).
  struct ProtocolRecord {
    EFI_IPSEC2_PROTOCOL Protocol;
    IpsecStandIn *Owner;
  };
  struct RebuiltTable {
    IpsecStandIn *Owner = nullptr;
    EFI_EVENT Recycle = nullptr;
    std::vector<uint8_t> Bytes;
    std::vector<EFI_IPSEC_FRAGMENT_DATA> Table;
  };

  static EFI_STATUS EFIAPI ProcessExt(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVer,
                                      VOID *IpHead, UINT8 *LastHead, VOID **OptionsBuffer,
                                      UINT32 *OptionsLength,
                                      EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                      UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                      EFI_EVENT *RecycleSignal);
  static VOID EFIAPI OnRecycle(EFI_EVENT Event, VOID *Context);
  EFI_STATUS RebuildTable(EFI_IPSEC_TRAFFIC_DIR Direction, VOID *IpHead,
                          const std::vector<uint8_t> &Payload,
                          EFI_IPSEC_FRAGMENT_DATA **FragmentTable, UINT32 *FragmentCount,
                          EFI_EVENT *RecycleSignal);

  Platform *P;
  EFI_HANDLE Handle = nullptr;
  ProtocolRecord Record;
  Action Mode = Action::PassThrough;
  EFI_STATUS FailStatus = EFI_ACCESS_DENIED;
  Transform Change;
  size_t PieceSize = 512;
  bool ZeroHeader = false;
  std::vector<Call> Log;
  std::list<std::unique_ptr<RebuiltTable>> Live;
  uint64_t RecycledCount = 0;
};

}  // namespace Host
