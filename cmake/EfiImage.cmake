# UEFI images for the aarch64-uefi flavour.
#
# fw_efi_image(NAME <name> ENTRY <symbol> SUBSYSTEM <10|11|12> LIBS <libs...>)
#   links the libraries into ${CMAKE_BINARY_DIR}/Images/<name>.elf with ld.lld (PIE, no dynamic
#   linker, no start files, cmake/EfiImage.ld, entry = <symbol>, unreferenced sections dropped)
#   and converts it with elf2pe into ${CMAKE_BINARY_DIR}/Images/<name>.efi. Subsystem 10 is an
#   application, 11 a boot-service driver, 12 a runtime driver. Targets: <name>Elf (the ELF) and
#   <name>Image (the .efi, part of `all`).
#
# elf2pe is a host program, so it is built by its own CMake project with the host's clang++
# (ExternalProject, rebuilt on every build so that a change to the converter re-converts the
# images); the compilers of this flavour only target the firmware.
include_guard(GLOBAL)
include(ExternalProject)

set(FW_EFI_IMAGE_DIR "${CMAKE_BINARY_DIR}/Images")
set(FW_EFI_LINKER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EfiImage.ld")
set(FW_ELF2PE_BINARY_DIR "${CMAKE_BINARY_DIR}/HostTools/Elf2Pe")
set(FW_ELF2PE "${FW_ELF2PE_BINARY_DIR}/elf2pe")
find_program(FW_HOST_CXX NAMES clang++-14 clang++ REQUIRED)

ExternalProject_Add(Elf2PeHost
  SOURCE_DIR "${CMAKE_SOURCE_DIR}/Tools/Elf2Pe"
  BINARY_DIR "${FW_ELF2PE_BINARY_DIR}"
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${FW_HOST_CXX} -DCMAKE_BUILD_TYPE=Release
  BUILD_COMMAND ${CMAKE_COMMAND} --build . --target elf2pe
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${FW_ELF2PE}"
  INSTALL_COMMAND ""
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON)

function(fw_efi_image)
  cmake_parse_arguments(ARG "" "NAME;ENTRY;SUBSYSTEM" "LIBS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_ENTRY OR NOT ARG_SUBSYSTEM)
    message(FATAL_ERROR "fw_efi_image needs NAME, ENTRY and SUBSYSTEM")
  endif()
  if(NOT ARG_SUBSYSTEM MATCHES "^1[012]$")
    message(FATAL_ERROR "fw_efi_image(${ARG_NAME}): SUBSYSTEM must be 10, 11 or 12")
  endif()

  # The image's code lives in LIBS; the executable needs one object of its own, which is empty.
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}ImageStub.cpp")
  if(NOT EXISTS "${stub}")
    file(WRITE "${stub}" "// Linked into ${ARG_NAME}.elf; the image's code comes from its libraries.\n")
  endif()

  set(elf_target ${ARG_NAME}Elf)
  add_executable(${elf_target} "${stub}")
  set_target_properties(${elf_target} PROPERTIES
    OUTPUT_NAME ${ARG_NAME} SUFFIX ".elf"
    RUNTIME_OUTPUT_DIRECTORY "${FW_EFI_IMAGE_DIR}"
    LINK_DEPENDS "${FW_EFI_LINKER_SCRIPT}")
  target_link_libraries(${elf_target} PRIVATE ${ARG_LIBS})
  target_link_options(${elf_target} PRIVATE
    -pie --no-dynamic-linker -nostdlib -zmax-page-size=4096 -znorelro -ztext
    --hash-style=sysv --build-id=none --gc-sections --fatal-warnings
    --entry=${ARG_ENTRY} -T ${FW_EFI_LINKER_SCRIPT})

  set(efi "${FW_EFI_IMAGE_DIR}/${ARG_NAME}.efi")
  add_custom_command(OUTPUT "${efi}"
    COMMAND "${FW_ELF2PE}" --subsystem ${ARG_SUBSYSTEM} --entry ${ARG_ENTRY}
            "$<TARGET_FILE:${elf_target}>" "${efi}"
    DEPENDS ${elf_target} "${FW_ELF2PE}" Elf2PeHost
    COMMENT "Converting ${ARG_NAME}.elf to PE32+ ${ARG_NAME}.efi"
    VERBATIM)
  add_custom_target(${ARG_NAME}Image ALL DEPENDS "${efi}")
endfunction()
