// Every UEFI definition header in one product-code translation unit: compiled freestanding
// with the product flags, so a clash between two headers, a hosted dependency or a record
// whose static_asserts fail stops the build. The same file serves the AArch64 build.
#include "AllUefiHeaders.h"

static_assert(__STDC_HOSTED__ == 0, "UefiHeadersCheck must be built as product code");
