# Freestanding AArch64 for UEFI images: clang compiles position-independent code for
# aarch64-none-elf, ld.lld links a PIE ELF, and Elf2Pe (cmake/EfiImage.cmake) turns it into PE32+.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FW_TARGET "aarch64-uefi" CACHE STRING "host or aarch64-uefi" FORCE)

find_program(FW_CLANG NAMES clang-14 clang REQUIRED)
find_program(FW_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(FW_LLD NAMES ld.lld-14 ld.lld REQUIRED)
set(CMAKE_C_COMPILER ${FW_CLANG})
set(CMAKE_CXX_COMPILER ${FW_CLANGXX})
set(CMAKE_ASM_COMPILER ${FW_CLANG})
set(CMAKE_LINKER ${FW_LLD} CACHE FILEPATH "linker of the images" FORCE)
set(FW_TARGET_TRIPLE aarch64-none-elf)
set(CMAKE_C_COMPILER_TARGET ${FW_TARGET_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${FW_TARGET_TRIPLE})
set(CMAKE_ASM_COMPILER_TARGET ${FW_TARGET_TRIPLE})

# There is no C library for this target: compiler checks build a static library, not a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Images are loaded at any address: PIE code reaches everything PC-relative, and the pointers in
# data are fixed up through the base relocations. Only the compiler's freestanding headers are
# visible; no unwind tables, no stack protector (the firmware offers no guard); strict alignment,
# because the kernel hand-off runs with the MMU off, where memory is Device memory and an unaligned
# access faults (the compiler then reaches the under-aligned fields of packed UEFI records byte
# by byte, so its warning about them is only noise); every function and object in its own
# section so that the link drops what the entry does not reach.
set(FW_TARGET_FLAGS
  "-fpie -ffreestanding -nostdlibinc -fno-stack-protector -mstrict-align -Wno-unaligned-access"
  " -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections -fdata-sections")
string(CONCAT FW_TARGET_FLAGS ${FW_TARGET_FLAGS})
set(CMAKE_C_FLAGS_INIT "${FW_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${FW_TARGET_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "-fpie")

# Executables are linked by ld.lld itself, never through the compiler driver, so that no start
# files or libraries of another environment slip in. fw_efi_image adds the image-specific flags.
set(CMAKE_C_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
