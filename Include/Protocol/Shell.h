// EFI_SHELL_PROTOCOL (UEFI Shell specification 2.2). No member takes a This pointer. Strings
// returned as const CHAR16 * are the Shell's; those returned as CHAR16 * (and *HelpText,
// *BestDeviceName) are pool allocations the caller releases with FreePool.
#pragma once

#include "Uefi/UefiSpec.h"
#include "Protocol/DevicePath.h"
#include "Protocol/ShellParameters.h"
#include "Protocol/SimpleFileSystem.h"
#include "Runtime/Base.h"

// Gives an application the services of the running UEFI Shell: running commands, variables and
// aliases, drive mappings, and file access by Shell path. Work usually starts from a name or
// mapping, which yields a device path, a SHELL_FILE_HANDLE or a file list; these feed the later
// calls and are given back with the matching release function. Settings such as the environment,
// current directory and page break mode belong to the Shell, so a change is visible beyond the
// caller. The table is a binary interface, and the static_asserts hold its offsets for 8-byte
// pointers.
inline constexpr EFI_GUID gEfiShellProtocolGuid = {
    0x6302d008, 0x7f9b, 0x4f30, {0x87, 0xac, 0x60, 0xc9, 0xfe, 0xf5, 0xda, 0x4e}};

// Compare these with MajorVersion and MinorVersion of the table found at run time, major number
// first: 3.0 is newer than 2.2 although its minor number is lower.
#define EFI_SHELL_MAJOR_VERSION 2
#define EFI_SHELL_MINOR_VERSION 2

// One entry of a file list made by OpenFileList, FindFiles or FindFilesInDir; the list and its
// entries are released with FreeFileList.
struct EFI_SHELL_FILE_INFO {
  // Link is at offset 0, so a LIST_ENTRY pointer met while walking the list has the same address
  // as its entry. Moving it would break code that casts between the two.
  LIST_ENTRY Link;
  // Result for this one file. A list can be returned although some file in it failed to open, so
  // check Status before using Handle.
  EFI_STATUS Status;
  const CHAR16 *FullName;
  const CHAR16 *FileName;
  SHELL_FILE_HANDLE Handle;
  EFI_FILE_INFO *Info;
};
static_assert(sizeof(EFI_SHELL_FILE_INFO) == 56);
static_assert(offsetof(EFI_SHELL_FILE_INFO, Status) == 16);
static_assert(offsetof(EFI_SHELL_FILE_INFO, FullName) == 24);
static_assert(offsetof(EFI_SHELL_FILE_INFO, Handle) == 40);
static_assert(offsetof(EFI_SHELL_FILE_INFO, Info) == 48);

typedef UINT32 EFI_SHELL_DEVICE_NAME_FLAGS;
// Single bits that can be ORed to allow both sources for the name.
#define EFI_DEVICE_NAME_USE_COMPONENT_NAME 0x00000001u
#define EFI_DEVICE_NAME_USE_DEVICE_PATH 0x00000002u

// Two results come back: the return value says whether the command could be run, and *StatusCode
// is what the command itself returned. Check the first before trusting the second. A NULL
// Environment runs the command with the current variables.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_EXECUTE)(EFI_HANDLE *ParentImageHandle,
                                              const CHAR16 *CommandLine,
                                              CHAR16 **Environment,
                                              EFI_STATUS *StatusCode);
// A NULL Name asks for the names of all variables, as strings packed one after another and closed
// by an extra NUL: "path", NUL, "cwd", NUL, NUL. Copy a result that must outlive a later change to
// the environment.
typedef const CHAR16 *(EFIAPI *EFI_SHELL_GET_ENV)(const CHAR16 *Name);
// Volatile TRUE keeps the variable for this session only; FALSE also stores it so that it survives
// a reset.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_SET_ENV)(const CHAR16 *Name, const CHAR16 *Value,
                                              BOOLEAN Volatile);
// Volatile (may be NULL) receives whether the alias is volatile. One older description passes
// it by value; the Shell specification declares the pointer.
typedef const CHAR16 *(EFIAPI *EFI_SHELL_GET_ALIAS)(const CHAR16 *Alias, BOOLEAN *Volatile);
// With Replace FALSE an existing alias is left alone and the call fails, so pass TRUE to redefine
// one.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_SET_ALIAS)(const CHAR16 *Command, const CHAR16 *Alias,
                                                BOOLEAN Replace, BOOLEAN Volatile);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_GET_HELP_TEXT)(const CHAR16 *Command,
                                                    const CHAR16 *Sections, CHAR16 **HelpText);
typedef const EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_SHELL_GET_DEVICE_PATH_FROM_MAP)(
    const CHAR16 *Mapping);
// DevicePath is in and out: on a match the caller's pointer is moved past the part the mapping
// covers, leaving the remaining nodes. Pass a copy of the pointer if the start of the path is
// still needed, for instance to free it.
typedef const CHAR16 *(EFIAPI *EFI_SHELL_GET_MAP_FROM_DEVICE_PATH)(
    EFI_DEVICE_PATH_PROTOCOL **DevicePath);
// A Shell file path ("fs0:\dir\file", or relative to the current directory) as a device path
// in pool the caller releases with FreePool; NULL when the path names no device.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_SHELL_GET_DEVICE_PATH_FROM_FILE_PATH)(
    const CHAR16 *Path);
// The reverse of GetDevicePathFromFilePath. The string is a new allocation, unlike the const
// strings from the mapping calls.
typedef CHAR16 *(EFIAPI *EFI_SHELL_GET_FILE_PATH_FROM_DEVICE_PATH)(
    const EFI_DEVICE_PATH_PROTOCOL *Path);
// A NULL DevicePath removes the mapping instead of setting it.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_SET_MAP)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                              const CHAR16 *Mapping);
// A NULL mapping means the current file system. Each file system keeps its own current directory,
// so the answer depends on which one is named.
typedef const CHAR16 *(EFIAPI *EFI_SHELL_GET_CUR_DIR)(const CHAR16 *FileSystemMapping);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_SET_CUR_DIR)(const CHAR16 *FileSystem, const CHAR16 *Dir);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_OPEN_FILE_LIST)(const CHAR16 *Path, UINT64 OpenMode,
                                                     EFI_SHELL_FILE_INFO **FileList);
// Takes the address of the caller's list pointer, not the list itself. Treat the entries,
// including their names and handles, as gone afterwards.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_FREE_FILE_LIST)(EFI_SHELL_FILE_INFO **FileList);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_REMOVE_DUP_IN_FILE_LIST)(EFI_SHELL_FILE_INFO **FileList);
typedef BOOLEAN(EFIAPI *EFI_SHELL_BATCH_IS_ACTIVE)(VOID);
typedef BOOLEAN(EFIAPI *EFI_SHELL_IS_ROOT_SHELL)(VOID);
// Enable and Disable switch one Shell-wide mode that GetPageBreak reports. A caller that changes
// it should read it first and restore it before returning.
typedef VOID(EFIAPI *EFI_SHELL_ENABLE_PAGE_BREAK)(VOID);
typedef VOID(EFIAPI *EFI_SHELL_DISABLE_PAGE_BREAK)(VOID);
typedef BOOLEAN(EFIAPI *EFI_SHELL_GET_PAGE_BREAK)(VOID);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_GET_DEVICE_NAME)(EFI_HANDLE DeviceHandle,
                                                      EFI_SHELL_DEVICE_NAME_FLAGS Flags,
                                                      const CHAR8 *Language,
                                                      CHAR16 **BestDeviceName);
// The record is a pool allocation the caller releases with FreePool.
typedef EFI_FILE_INFO *(EFIAPI *EFI_SHELL_GET_FILE_INFO)(SHELL_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_SET_FILE_INFO)(SHELL_FILE_HANDLE FileHandle,
                                                    const EFI_FILE_INFO *FileInfo);
// *FileHandle is released by the caller with CloseFile.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_OPEN_FILE_BY_NAME)(const CHAR16 *FileName,
                                                        SHELL_FILE_HANDLE *FileHandle,
                                                        UINT64 OpenMode);
// The handle is dead after this call and must not be used or closed again.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_CLOSE_FILE)(SHELL_FILE_HANDLE FileHandle);
// The handle comes last here but second in OpenFileByName, with the UINT64 argument swapped
// accordingly. It needs CloseFile as well.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_CREATE_FILE)(const CHAR16 *FileName, UINT64 FileAttribs,
                                                  SHELL_FILE_HANDLE *FileHandle);
// *ReadSize is the buffer size on entry and the bytes read on return. A successful read that
// leaves 0 there marks the end of the file, so a loop must test the count as well as the status
// and set the size again each time.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_READ_FILE)(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize,
                                                VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_WRITE_FILE)(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize,
                                                 const VOID *Buffer);
// Closes the handle even when the file could not be deleted, so CloseFile must not follow. Such a
// failure is reported as a warning status, which EFI_ERROR does not catch.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_DELETE_FILE)(SHELL_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_DELETE_FILE_BY_NAME)(const CHAR16 *FileName);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_GET_FILE_POSITION)(SHELL_FILE_HANDLE FileHandle,
                                                        UINT64 *Position);
// Position counts bytes from the start of the file; all bits set (0xFFFFFFFFFFFFFFFF) moves to its
// end.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_SET_FILE_POSITION)(SHELL_FILE_HANDLE FileHandle,
                                                        UINT64 Position);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_FLUSH_FILE)(SHELL_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_FIND_FILES)(const CHAR16 *FilePattern,
                                                 EFI_SHELL_FILE_INFO **FileList);
// Lists the contents of an already open directory, whereas FindFiles starts from a pattern. Both
// lists are released the same way.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_FIND_FILES_IN_DIR)(SHELL_FILE_HANDLE FileDirHandle,
                                                        EFI_SHELL_FILE_INFO **FileList);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_GET_FILE_SIZE)(SHELL_FILE_HANDLE FileHandle, UINT64 *Size);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_OPEN_ROOT)(EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                SHELL_FILE_HANDLE *FileHandle);
// Same result as OpenRoot, but starts from a handle that carries the file system, which saves
// building a device path.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_OPEN_ROOT_BY_HANDLE)(EFI_HANDLE DeviceHandle,
                                                          SHELL_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_REGISTER_GUID_NAME)(const EFI_GUID *Guid,
                                                         const CHAR16 *GuidName);
// Receives a pointer to a name the Shell keeps, so the caller must not free it. GetGuidFromName
// does the reverse lookup and fills the caller's own GUID.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_GET_GUID_NAME)(const EFI_GUID *Guid,
                                                    const CHAR16 **GuidName);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_GET_GUID_FROM_NAME)(const CHAR16 *GuidName, EFI_GUID *Guid);
// Works like GetEnv but can also report the variable's attributes, such as whether it is volatile;
// Attributes may be NULL.
typedef const CHAR16 *(EFIAPI *EFI_SHELL_GET_ENV_EX)(const CHAR16 *Name, UINT32 *Attributes);

struct EFI_SHELL_PROTOCOL {
  EFI_SHELL_EXECUTE Execute;
  EFI_SHELL_GET_ENV GetEnv;
  EFI_SHELL_SET_ENV SetEnv;
  EFI_SHELL_GET_ALIAS GetAlias;
  EFI_SHELL_SET_ALIAS SetAlias;
  EFI_SHELL_GET_HELP_TEXT GetHelpText;
  EFI_SHELL_GET_DEVICE_PATH_FROM_MAP GetDevicePathFromMap;
  EFI_SHELL_GET_MAP_FROM_DEVICE_PATH GetMapFromDevicePath;
  EFI_SHELL_GET_DEVICE_PATH_FROM_FILE_PATH GetDevicePathFromFilePath;
  EFI_SHELL_GET_FILE_PATH_FROM_DEVICE_PATH GetFilePathFromDevicePath;
  EFI_SHELL_SET_MAP SetMap;
  EFI_SHELL_GET_CUR_DIR GetCurDir;
  EFI_SHELL_SET_CUR_DIR SetCurDir;
  EFI_SHELL_OPEN_FILE_LIST OpenFileList;
  EFI_SHELL_FREE_FILE_LIST FreeFileList;
  EFI_SHELL_REMOVE_DUP_IN_FILE_LIST RemoveDupInFileList;
  EFI_SHELL_BATCH_IS_ACTIVE BatchIsActive;
  EFI_SHELL_IS_ROOT_SHELL IsRootShell;
  EFI_SHELL_ENABLE_PAGE_BREAK EnablePageBreak;
  EFI_SHELL_DISABLE_PAGE_BREAK DisablePageBreak;
  EFI_SHELL_GET_PAGE_BREAK GetPageBreak;
  EFI_SHELL_GET_DEVICE_NAME GetDeviceName;
  EFI_SHELL_GET_FILE_INFO GetFileInfo;
  EFI_SHELL_SET_FILE_INFO SetFileInfo;
  EFI_SHELL_OPEN_FILE_BY_NAME OpenFileByName;
  EFI_SHELL_CLOSE_FILE CloseFile;
  EFI_SHELL_CREATE_FILE CreateFile;
  EFI_SHELL_READ_FILE ReadFile;
  EFI_SHELL_WRITE_FILE WriteFile;
  EFI_SHELL_DELETE_FILE DeleteFile;
  EFI_SHELL_DELETE_FILE_BY_NAME DeleteFileByName;
  EFI_SHELL_GET_FILE_POSITION GetFilePosition;
  EFI_SHELL_SET_FILE_POSITION SetFilePosition;
  EFI_SHELL_FLUSH_FILE FlushFile;
  EFI_SHELL_FIND_FILES FindFiles;
  EFI_SHELL_FIND_FILES_IN_DIR FindFilesInDir;
  EFI_SHELL_GET_FILE_SIZE GetFileSize;
  EFI_SHELL_OPEN_ROOT OpenRoot;
  EFI_SHELL_OPEN_ROOT_BY_HANDLE OpenRootByHandle;
  // An event, not a function: the Shell signals it when the user asks to break execution.
  // Long-running code can check or wait on it but must not close it. The 39 pointers before it put
  // it at 39 * 8 = 312.
  EFI_EVENT ExecutionBreak;
  // The two version fields share one 8-byte slot and come before the last four functions, so a
  // caller can read them at 320 and 324 before it relies on those later entries.
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  EFI_SHELL_REGISTER_GUID_NAME RegisterGuidName;
  EFI_SHELL_GET_GUID_NAME GetGuidName;
  EFI_SHELL_GET_GUID_FROM_NAME GetGuidFromName;
  EFI_SHELL_GET_ENV_EX GetEnvEx;
};
static_assert(sizeof(EFI_SHELL_PROTOCOL) == 360);
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetDevicePathFromFilePath) == 64);
static_assert(offsetof(EFI_SHELL_PROTOCOL, BatchIsActive) == 128);
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetPageBreak) == 160);
static_assert(offsetof(EFI_SHELL_PROTOCOL, OpenFileByName) == 192);
static_assert(offsetof(EFI_SHELL_PROTOCOL, OpenRootByHandle) == 304);
static_assert(offsetof(EFI_SHELL_PROTOCOL, ExecutionBreak) == 312);
static_assert(offsetof(EFI_SHELL_PROTOCOL, MajorVersion) == 320);
static_assert(offsetof(EFI_SHELL_PROTOCOL, MinorVersion) == 324);
static_assert(offsetof(EFI_SHELL_PROTOCOL, RegisterGuidName) == 328);
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetEnvEx) == 352);
