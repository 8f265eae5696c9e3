// UEFI variables: GetVariable, GetNextVariableName, SetVariable, QueryVariableInfo.
//
// Non-volatile variables are written to PlatformOptions::VariableStorePath after every change
// (the whole store, through a temporary file and rename) and read back by the next Create,
// which is how a test simulates a reset. Authenticated and hardware-error-record variables
// are not supported. After ExitBootServices only EFI_VARIABLE_RUNTIME_ACCESS variables are
// visible and only they can be written.
//
// Store file: "HVS1", UINT32 count, then per variable: EFI_GUID, UINT32 attributes,
// UINT32 name length in characters (no NUL), UINT32 data size, the name, the data
// (all little endian).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

// Both limits are measured in name bytes, terminator included, plus data bytes.
constexpr uint64_t MaxVariableSize = 64 * 1024;
constexpr uint64_t MaxStoreSize = 1024 * 1024;
constexpr uint32_t KnownAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
    EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE |
    EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
constexpr uint32_t Unsupported =
    EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;

// Counts volatile and hidden variables too, but not GUIDs or attributes. A four-character name
// with 10 data bytes costs (4 + 1) * 2 + 10 = 20.
uint64_t StoreBytes() {
  uint64_t Total = 0;
  for (const auto &[Key, Value] : Ctx().Variables)
    Total += (Key.Name.size() + 1) * 2 + Value.Data.size();
  return Total;
}

bool Visible(const VariableValue &Value) {
  return !Ctx().Exited || (Value.Attributes & EFI_VARIABLE_RUNTIME_ACCESS);
}

void Put32(std::string &Out, uint32_t V) {
  for (int I = 0; I < 4; ++I) Out += char((V >> (8 * I)) & 0xFF);
}

// On failure Offset and V are left alone; on success Offset moves past the value, so calls can be
// chained with ||.
bool Get32(const std::string &In, size_t &Offset, uint32_t &V) {
  if (Offset + 4 > In.size()) return false;
  V = 0;
  for (int I = 0; I < 4; ++I) V |= uint32_t(uint8_t(In[Offset + I])) << (8 * I);
  Offset += 4;
  return true;
}

// Writes every non-volatile variable to the store file. False on an I/O error.
bool Persist() {
  const std::string &Path = Ctx().Options.VariableStorePath;
  // Without a path there is no file to write, and that counts as success: non-volatile variables
  // then live only in memory.
  if (Path.empty()) return true;
  std::string Out = "HVS1";
  uint32_t Count = 0;
  // The count comes before the records in the file but is known only after the loop, so the
  // records are collected separately.
  std::string Body;
  for (const auto &[Key, Value] : Ctx().Variables) {
    if (!(Value.Attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    ++Count;
    Body.append(reinterpret_cast<const char *>(&Key.Guid), sizeof Key.Guid);
    Put32(Body, Value.Attributes);
    Put32(Body, uint32_t(Key.Name.size()));
    Put32(Body, uint32_t(Value.Data.size()));
    for (char16_t C : Key.Name) {
      Body += char(C & 0xFF);
      Body += char(C >> 8);
    }
    Body.append(reinterpret_cast<const char *>(Value.Data.data()), Value.Data.size());
  }
  Put32(Out, Count);
  Out += Body;
  std::string Temporary = Path + ".tmp";
  {
    // The enclosing block closes the stream before the rename. A failed write returns early and
    // leaves the previous store file untouched.
    std::ofstream File(Temporary, std::ios::binary | std::ios::trunc);
    if (!File.write(Out.data(), std::streamsize(Out.size())) || !File.flush()) return false;
  }
  return std::rename(Temporary.c_str(), Path.c_str()) == 0;
}

// Rejects unknown bits, and runtime access without boot service access. Zero passes, because
// SetVariable uses it for deletion; QueryVariableInfo rules it out itself.
bool AttributesValid(uint32_t Attributes) {
  if (Attributes & ~KnownAttributes) return false;
  return !((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) &&
           !(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS));
}

// Stores Data (appending when Append) and persists when needed; reverts on an I/O error.
EFI_STATUS Store(const VariableKey &Key, uint32_t Attributes, const uint8_t *Data, size_t Size,
                 bool Append) {
  auto &Variables = Ctx().Variables;
  auto Existing = Variables.find(Key);
  bool Had = Existing != Variables.end();
  // This copy serves both the size calculation and the undo. For a new variable it is empty, so
  // appending to a missing variable works like a plain write.
  VariableValue Before = Had ? Existing->second : VariableValue{};
  uint64_t NameBytes = (Key.Name.size() + 1) * 2;
  uint64_t OldBytes = Had ? NameBytes + Before.Data.size() : 0;
  uint64_t NewBytes = NameBytes + (Append ? Before.Data.size() : 0) + Size;
  // The old size is taken out before the new one is added, so a replacement is charged only for
  // the difference. With a four-character name, replacing 100 data bytes by 40 changes 110 to 50;
  // appending 40 makes it 150.
  if (NewBytes > MaxVariableSize || StoreBytes() - OldBytes + NewBytes > MaxStoreSize)
    return EFI_OUT_OF_RESOURCES;
  VariableValue &Value = Variables[Key];
  Value.Attributes = Attributes;
  if (!Append) Value.Data.clear();
  Value.Data.insert(Value.Data.end(), Data, Data + Size);
  // The file is written from the map, so the map has to change first. If writing fails, the old
  // value is put back, or the new entry removed, so that memory does not keep a change the caller
  // was told had failed.
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) && !Persist()) {
    if (Had)
      Variables[Key] = Before;
    else
      Variables.erase(Key);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Removing a volatile variable does not touch the file. For a non-volatile one the value is copied
// before the erase, so that it can be restored if the file cannot be written.
EFI_STATUS Delete(const VariableKey &Key) {
  auto &Variables = Ctx().Variables;
  auto It = Variables.find(Key);
  if (It == Variables.end() || !Visible(It->second)) return EFI_NOT_FOUND;
  VariableValue Before = It->second;
  Variables.erase(It);
  if ((Before.Attributes & EFI_VARIABLE_NON_VOLATILE) && !Persist()) {
    Variables[Key] = Before;
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Length of a NUL-terminated name inside MaxBytes, or SIZE_MAX when it is not terminated.
size_t BoundedLength(const CHAR16 *Name, UINTN MaxBytes) {
  // The condition asks for a whole character inside MaxBytes before reading it: with MaxBytes 5
  // only characters 0 and 1 are examined.
  for (size_t I = 0; I * 2 + 2 <= MaxBytes; ++I)
    if (!Name[I]) return I;
  return SIZE_MAX;
}

}  // namespace

// Orders by the raw GUID bytes, then by name. This is also the order in which GetNextVariableName
// walks the variables.
bool VariableKey::operator<(const VariableKey &Other) const {
  int Order = std::memcmp(&Guid, &Other.Guid, sizeof Guid);
  return Order != 0 ? Order < 0 : Name < Other.Name;
}

EFI_STATUS GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                       uint32_t *Attributes, UINTN *DataSize, void *Data) {
  if (!VariableName || !VendorGuid || !DataSize) return EFI_INVALID_PARAMETER;
  // No variable has an empty name: SetVariable and LoadVariableStore both refuse one.
  if (!VariableName[0]) return EFI_NOT_FOUND;
  auto It = Ctx().Variables.find({*VendorGuid, VariableName});
  if (It == Ctx().Variables.end() || !Visible(It->second)) return EFI_NOT_FOUND;
  const VariableValue &Value = It->second;
  // Filled in before the size check, so a caller whose buffer is too small still learns the
  // attributes.
  if (Attributes) *Attributes = Value.Attributes;
  if (*DataSize < Value.Data.size()) {
    *DataSize = Value.Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // A size query with a null Data and size 0 has already returned EFI_BUFFER_TOO_SMALL above,
  // unless the value is empty. Here a null pointer is an error only if there are bytes to copy.
  if (!Data && !Value.Data.empty()) return EFI_INVALID_PARAMETER;
  if (!Value.Data.empty()) std::memcpy(Data, Value.Data.data(), Value.Data.size());
  *DataSize = Value.Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                               EFI_GUID *VendorGuid) {
  if (!VariableNameSize || !VariableName || !VendorGuid) return EFI_INVALID_PARAMETER;
  size_t Length = BoundedLength(VariableName, *VariableNameSize);
  if (Length == SIZE_MAX) return EFI_INVALID_PARAMETER;
  auto &Variables = Ctx().Variables;
  auto It = Variables.begin();
  // An empty name starts the walk. Otherwise the name and GUID must match a visible variable, so
  // deleting the one just returned and then continuing from it fails with EFI_INVALID_PARAMETER.
  if (Length) {
    It = Variables.find({*VendorGuid, std::u16string(VariableName, Length)});
    if (It == Variables.end() || !Visible(It->second)) return EFI_INVALID_PARAMETER;
    ++It;
  }
  while (It != Variables.end() && !Visible(It->second)) ++It;
  if (It == Variables.end()) return EFI_NOT_FOUND;
  UINTN Needed = (It->first.Name.size() + 1) * 2;
  // Name and GUID stay as they were, so the caller can keep its place and repeat the call with a
  // larger buffer. A four-character name needs 10 bytes.
  if (*VariableNameSize < Needed) {
    *VariableNameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(VariableName, It->first.Name.c_str(), Needed);
  *VendorGuid = It->first.Guid;
  *VariableNameSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                       uint32_t Attributes, UINTN DataSize, const void *Data) {
  if (!VariableName || !VariableName[0] || !VendorGuid || (DataSize && !Data))
    return EFI_INVALID_PARAMETER;
  Platform::State &S = Ctx();
  // An injected fault comes after the null checks but before all others. Each such call uses up
  // one count, deletions included, and changes nothing in the store.
  if (S.VariableWriteFaultCount) {
    --S.VariableWriteFaultCount;
    return S.VariableWriteFault;
  }
  if (!AttributesValid(Attributes)) return EFI_INVALID_PARAMETER;
  if (Attributes & Unsupported) return EFI_UNSUPPORTED;
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // The append bit describes this call and not the variable. It is removed so that the stored
  // attributes compare equal below.
  uint32_t Stored = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  if (S.Exited && Stored && !(Stored & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
  VariableKey Key{*VendorGuid, VariableName};
  auto It = S.Variables.find(Key);
  bool Exists = It != S.Variables.end() && Visible(It->second);
  // The variable exists but is hidden after ExitBootServices. This must come before the deletion
  // and store steps, which would otherwise report it missing or overwrite it.
  if (It != S.Variables.end() && !Exists) return EFI_WRITE_PROTECTED;
  // Attributes cannot be changed in place; the variable has to be deleted first. Zero attributes
  // are exempt because they ask for deletion.
  if (Exists && Stored && It->second.Attributes != Stored) return EFI_INVALID_PARAMETER;
  if (Stored == 0 || (!Append && DataSize == 0)) return Delete(Key);
  if (!(Stored & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)))
    return EFI_INVALID_PARAMETER;
  // Appending nothing succeeds without creating the variable or writing the file.
  if (Append && DataSize == 0) return EFI_SUCCESS;
  return Store(Key, Stored, static_cast<const uint8_t *>(Data), DataSize, Append);
}

// The attributes are only validated; the figures describe the one store shared by all variables,
// whatever the attributes.
EFI_STATUS QueryVariableInfo(uint32_t Attributes, uint64_t *MaximumVariableStorageSize,
                             uint64_t *RemainingVariableStorageSize,
                             uint64_t *MaximumVariableSize) {
  if (!Attributes || !AttributesValid(Attributes) || !MaximumVariableStorageSize ||
      !RemainingVariableStorageSize || !MaximumVariableSize)
    return EFI_INVALID_PARAMETER;
  if (Attributes & Unsupported) return EFI_UNSUPPORTED;
  *MaximumVariableStorageSize = MaxStoreSize;
  *RemainingVariableStorageSize = MaxStoreSize - StoreBytes();
  *MaximumVariableSize = MaxVariableSize;
  return EFI_SUCCESS;
}

// Works all or nothing: records are gathered in Loaded, and the live variables are replaced only
// once the whole file has passed. A file that cannot be opened counts as success and changes
// nothing.
bool LoadVariableStore(const std::string &Path, std::string &Error) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) return true;
  std::string In((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  // Eight bytes cover the signature and the count, so the Get32 below cannot fail.
  if (In.size() < 8 || In.compare(0, 4, "HVS1") != 0) {
    Error = "not a variable store file";
    return false;
  }
  size_t Offset = 4;
  uint32_t Count = 0;
  Get32(In, Offset, Count);
  std::map<VariableKey, VariableValue> Loaded;
  for (uint32_t I = 0; I < Count; ++I) {
    VariableKey Key{};
    uint32_t Attributes = 0, NameChars = 0, DataSize = 0;
    // Leaving the loop here is still reported as an error, because fewer records than Count have
    // been loaded.
    if (Offset + sizeof(EFI_GUID) > In.size()) break;
    std::memcpy(&Key.Guid, In.data() + Offset, sizeof(EFI_GUID));
    Offset += sizeof(EFI_GUID);
    // The sum is done in 64 bits so that a huge NameChars cannot wrap around and pass. Offset
    // never exceeds the file size, so the subtraction cannot go below zero.
    if (!Get32(In, Offset, Attributes) || !Get32(In, Offset, NameChars) ||
        !Get32(In, Offset, DataSize) || NameChars == 0 ||
        uint64_t(NameChars) * 2 + DataSize > In.size() - Offset) {
      Error = "truncated record";
      return false;
    }
    for (uint32_t C = 0; C < NameChars; ++C, Offset += 2)
      Key.Name += char16_t(uint8_t(In[Offset]) | (uint8_t(In[Offset + 1]) << 8));
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(In.data() + Offset);
    Loaded[Key] = VariableValue{Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize)};
    Offset += DataSize;
  }
  // Records with the same key collapse into one map entry, so the first test catches duplicates as
  // well as missing records. The second catches bytes left over after the last record.
  if (Loaded.size() != Count || Offset != In.size()) {
    Error = "record count does not match the file";
    return false;
  }
  Ctx().Variables = std::move(Loaded);
  return true;
}

}  // namespace Core
}  // namespace Host
