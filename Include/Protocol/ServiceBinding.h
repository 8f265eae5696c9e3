// The generic EFI_SERVICE_BINDING_PROTOCOL shape; each service publishes it under its own GUID.
#pragma once

#include "Uefi/UefiSpec.h"

// Lets a caller get its own instance of a service: CreateChild puts the service's protocol on the
// handle passed back through ChildHandle, and that same handle must later go to DestroyChild to
// release the instance.
struct EFI_SERVICE_BINDING_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_CREATE_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                             EFI_HANDLE *ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_DESTROY_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                              EFI_HANDLE ChildHandle);

struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16);
