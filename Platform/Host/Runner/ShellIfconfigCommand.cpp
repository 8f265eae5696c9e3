// Shell command `ifconfig`: the NIC's IPv4 configuration through EFI_IP4_CONFIG2_PROTOCOL.
//   ifconfig                      policy, address, mask, gateway and DNS servers
//   ifconfig static ADDR MASK [GW]
//   ifconfig dhcp                 then waits (bounded) for the lease
#include <cstring>
#include <string>
#include <vector>

#include "Protocol/Ip4.h"
#include "ShellIp4Support.h"

namespace Runner {
namespace {

// Virtual or real milliseconds depending on the session's clock; a run without a DHCP server ends
// after this wait.
constexpr uint64_t LeaseLimitMs = 30000;

// The item DataType into Buffer; false when GetData fails (Status set).
bool GetItem(EFI_IP4_CONFIG2_PROTOCOL *Config2, EFI_IP4_CONFIG2_DATA_TYPE DataType,
             std::vector<uint8_t> &Buffer, EFI_STATUS &Status) {
  // The first call passes size 0 to learn the length, and the second fetches the data. The final
  // resize keeps only the bytes the second call reported.
  UINTN Size = 0;
  Status = Config2->GetData(Config2, DataType, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Buffer.assign(Size, 0);
    Status = Config2->GetData(Config2, DataType, &Size, Buffer.data());
    Buffer.resize(Size);
  } else if (!EFI_ERROR(Status)) {
    // Success with a size of 0 means the item exists but is empty. Clearing matters because
    // callers reuse Buffer, which could still hold the previous item.
    Buffer.clear();
  }
  return !EFI_ERROR(Status);
}

std::string AddressList(const std::vector<uint8_t> &Buffer) {
  std::string Text;
  // Steps through packed 4-byte addresses and stops before an incomplete one: 8 bytes give two
  // addresses, and 10 bytes also give two.
  for (size_t I = 0; I + sizeof(EFI_IPv4_ADDRESS) <= Buffer.size(); I += sizeof(EFI_IPv4_ADDRESS)) {
    EFI_IPv4_ADDRESS Address;
    // Copying avoids reading an address struct through a byte pointer that may not be suitably
    // aligned.
    std::memcpy(&Address, Buffer.data() + I, sizeof Address);
    Text += (Text.empty() ? "" : " ") + ShellAddressText(Address);
  }
  return Text.empty() ? "none" : Text;
}

// The gateways of the default routes (mask 0.0.0.0) in the route table that follows Info in
// Buffer, as GetData lays it out.
std::string DefaultGateways(const EFI_IP4_CONFIG2_INTERFACE_INFO &Info,
                            const std::vector<uint8_t> &Buffer) {
  // Gateways are collected as packed bytes so that AddressList can format them, including its
  // "none" for an empty list.
  std::vector<uint8_t> Gateways;
  for (UINT32 I = 0; I < Info.RouteTableSize; ++I) {
    const size_t Offset = sizeof Info + I * sizeof(EFI_IP4_ROUTE_TABLE);
    // RouteTableSize is a count taken from the data, so each entry is checked against the bytes
    // actually received. With 12-byte entries, entry 2 starts 24 bytes after Info and needs 36
    // bytes there.
    if (Offset + sizeof(EFI_IP4_ROUTE_TABLE) > Buffer.size()) break;
    EFI_IP4_ROUTE_TABLE Route;
    std::memcpy(&Route, Buffer.data() + Offset, sizeof Route);
    static const EFI_IPv4_ADDRESS Zero{};
    // A zero gateway marks a directly connected route, which names no router and is left out.
    if (std::memcmp(&Route.SubnetMask, &Zero, sizeof Zero) == 0 &&
        std::memcmp(&Route.GatewayAddress, &Zero, sizeof Zero) != 0) {
      const auto *Bytes = Route.GatewayAddress.Addr;
      Gateways.insert(Gateways.end(), Bytes, Bytes + 4);
    }
  }
  return AddressList(Gateways);
}

// Fails only when the interface information cannot be read. Errors for the policy or the DNS
// servers are printed in their own line and the listing goes on.
bool Show(FirmwareShell &Shell, EFI_IP4_CONFIG2_PROTOCOL *Config2) {
  std::vector<uint8_t> Buffer;
  EFI_STATUS Status;
  if (!GetItem(Config2, Ip4Config2DataTypeInterfaceInfo, Buffer, Status) ||
      Buffer.size() < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) {
    Shell.Print("ifconfig: interface information: %s\n", StatusText(Status).c_str());
    return false;
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO Info;
  std::memcpy(&Info, Buffer.data(), sizeof Info);
  // Buffer is overwritten by the GetItem calls below, while DefaultGateways still needs the route
  // table behind Info, so the bytes are kept in a copy.
  const std::vector<uint8_t> InfoBuffer = Buffer;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyMax;
  UINTN Size = sizeof Policy;
  // The policy has a fixed size, so one call with a local variable is enough and GetItem's size
  // query is not needed.
  Status = Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Policy);
  Shell.Print("ifconfig: policy %s\n", EFI_ERROR(Status) ? StatusText(Status).c_str()
                                       : Policy == Ip4Config2PolicyDhcp ? "dhcp"
                                                                        : "static");
  Shell.Print("ifconfig: address %s\n", ShellAddressText(Info.StationAddress).c_str());
  Shell.Print("ifconfig: mask %s\n", ShellAddressText(Info.SubnetMask).c_str());
  // A leased router is a default route; a manual gateway is also its own item.
  const std::string Gateways = GetItem(Config2, Ip4Config2DataTypeGateway, Buffer, Status) &&
                                       !Buffer.empty()
                                   ? AddressList(Buffer)
                                   : DefaultGateways(Info, InfoBuffer);
  Shell.Print("ifconfig: gateway %s\n", Gateways.c_str());
  std::string Dns;
  // GetItem has to run first because the else branch prints the Status it sets.
  if (GetItem(Config2, Ip4Config2DataTypeDnsServer, Buffer, Status)) Dns = AddressList(Buffer);
  else Dns = "none (" + StatusText(Status) + ")";
  Shell.Print("ifconfig: dns %s\n", Dns.c_str());
  return true;
}

// True once the interface has a station address other than 0.0.0.0. A failed read counts as no
// address, so the function can serve as the condition of a wait.
bool HasAddress(EFI_IP4_CONFIG2_PROTOCOL *Config2) {
  std::vector<uint8_t> Buffer;
  EFI_STATUS Status;
  if (!GetItem(Config2, Ip4Config2DataTypeInterfaceInfo, Buffer, Status) ||
      Buffer.size() < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) {
    return false;
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO Info;
  std::memcpy(&Info, Buffer.data(), sizeof Info);
  static const EFI_IPv4_ADDRESS Zero{};
  return std::memcmp(&Info.StationAddress, &Zero, sizeof Zero) != 0;
}

// Prints the error itself, so callers only return false.
bool SetPolicy(FirmwareShell &Shell, EFI_IP4_CONFIG2_PROTOCOL *Config2,
               EFI_IP4_CONFIG2_POLICY Policy) {
  EFI_STATUS Status = Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof Policy, &Policy);
  if (EFI_ERROR(Status)) {
    Shell.Print("ifconfig: setting the policy: %s\n", StatusText(Status).c_str());
  }
  return !EFI_ERROR(Status);
}

bool SetStatic(FirmwareShell &Shell, EFI_IP4_CONFIG2_PROTOCOL *Config2,
               const std::vector<std::string> &Words) {
  // Words still includes "static", so 3 words mean an address and a mask, and a fourth is the
  // gateway.
  if (Words.size() < 3 || Words.size() > 4) {
    Shell.Print("usage: ifconfig static ADDR MASK [GW]\n");
    return false;
  }
  std::optional<EFI_IPv4_ADDRESS> Address = ShellParseAddress(Words[1]);
  std::optional<EFI_IPv4_ADDRESS> Mask = ShellParseAddress(Words[2]);
  std::optional<EFI_IPv4_ADDRESS> Gateway =
      Words.size() == 4 ? ShellParseAddress(Words[3]) : std::optional<EFI_IPv4_ADDRESS>();
  // All addresses are checked before the first SetData, so a typing mistake leaves the present
  // configuration untouched. A missing gateway is an error only when a fourth word was given.
  if (!Address || !Mask || (Words.size() == 4 && !Gateway)) {
    Shell.Print("ifconfig: malformed address in '%s %s%s%s'\n", Words[1].c_str(),
                Words[2].c_str(), Words.size() == 4 ? " " : "",
                Words.size() == 4 ? Words[3].c_str() : "");
    return false;
  }
  // The static policy must come first, since the protocol refuses a manual address while the DHCP
  // policy is in force.
  if (!SetPolicy(Shell, Config2, Ip4Config2PolicyStatic)) return false;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual{*Address, *Mask};
  EFI_STATUS Status =
      Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof Manual, &Manual);
  if (Status == EFI_NOT_READY) {
    // The address is checked for conflicts before it is taken; the item tells when it is done.
    ShellWaitUntil(Shell, [&] { return HasAddress(Config2); }, 5000);
    // The wait's own result is not used. Asking once more turns the outcome into a status, so a
    // timeout shares the error message below with an immediate failure.
    Status = HasAddress(Config2) ? EFI_SUCCESS : EFI_TIMEOUT;
  }
  if (EFI_ERROR(Status)) {
    Shell.Print("ifconfig: setting the address: %s\n", StatusText(Status).c_str());
    return false;
  }
  if (Gateway) {
    // Set after the address. If this fails, the new policy and address stay in force; nothing is
    // rolled back.
    Status = Config2->SetData(Config2, Ip4Config2DataTypeGateway, sizeof *Gateway, &*Gateway);
    if (EFI_ERROR(Status)) {
      Shell.Print("ifconfig: setting the gateway: %s\n", StatusText(Status).c_str());
      return false;
    }
  }
  return Show(Shell, Config2);
}

// Under the DHCP policy acquisition starts with the first instance that asks for the default
// address; a short-lived IPv4 child asks, and stays until the lease is in or the wait is over.
bool SetDhcp(FirmwareShell &Shell, EFI_IP4_CONFIG2_PROTOCOL *Config2) {
  if (!SetPolicy(Shell, Config2, Ip4Config2PolicyDhcp)) return false;
  // With an address already present there is nothing to wait for, and the configuration is shown
  // at once.
  if (!HasAddress(Config2)) {
    ShellChild Child(Shell, gEfiIp4ServiceBindingProtocolGuid, gEfiIp4ProtocolGuid);
    auto *Ip4 = static_cast<EFI_IP4_PROTOCOL *>(Child.Create("ifconfig"));
    // No message is printed here; the command's name is handed to Create instead.
    if (Ip4 == nullptr) return false;
    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = 17;
    // Asks for the interface's default address instead of naming one, which is what sets the
    // acquisition going.
    Config.UseDefaultAddress = TRUE;
    Config.TimeToLive = 64;
    EFI_STATUS Status = Ip4->Configure(Ip4, &Config);
    // EFI_NO_MAPPING is the normal answer while the default address is not known yet, so it leads
    // to the wait below. Any other error ends the command.
    if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) {
      Shell.Print("ifconfig: starting acquisition: %s\n", StatusText(Status).c_str());
      return false;
    }
    // Polls the configuration protocol and not the child, so success means that the address Show
    // is about to print is already there.
    if (!ShellWaitUntil(Shell, [&] { return HasAddress(Config2); }, LeaseLimitMs)) {
      Shell.Print("ifconfig: no lease within %llu s\n",
                  static_cast<unsigned long long>(LeaseLimitMs / 1000));
      return false;
    }
  }
  return Show(Shell, Config2);
}

bool Ifconfig(FirmwareShell &Shell, const std::vector<std::string> &Words) {
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = ShellConfig2(Shell, "ifconfig");
  if (Config2 == nullptr) return false;
  if (Words.empty()) return Show(Shell, Config2);
  // SetStatic counts its own words and prints its own usage line. `dhcp` takes no more words, so
  // `ifconfig dhcp x` falls through to the general usage.
  if (Words[0] == "static") return SetStatic(Shell, Config2, Words);
  if (Words[0] == "dhcp" && Words.size() == 1) return SetDhcp(Shell, Config2);
  Shell.Print("usage: ifconfig [static ADDR MASK [GW] | dhcp]\n");
  return false;
}

const bool Registered = RegisterShellCommand(
    {.Name = "ifconfig", .Arguments = "[static ADDR MASK [GW] | dhcp]",
     .Summary = "shows or sets the IPv4 configuration (EFI_IP4_CONFIG2_PROTOCOL)",
     .Run = Ifconfig});

}  // namespace
}  // namespace Runner
