# The imported target `fdt`: libfdt's static library and headers for the flavour being built.
#  host:         Debian's libfdt-dev for the build machine.
#  aarch64-uefi: Debian's libfdt-dev:arm64, unpacked by Scripts/fetch-arm64-libfdt.sh (run here
#                when missing), plus Include/Libc for the C declarations its headers include.
if(TARGET fdt)
  return()
endif()

if(FW_TARGET STREQUAL "aarch64-uefi")
  set(FW_ARM64_LIBFDT_DIR "${CMAKE_SOURCE_DIR}/build/deps/libfdt-arm64" CACHE PATH
      "unpacked libfdt-dev:arm64 package")
  set(_fdt_archive "${FW_ARM64_LIBFDT_DIR}/usr/lib/aarch64-linux-gnu/libfdt.a")
  if(NOT EXISTS "${_fdt_archive}")
    execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/Scripts/fetch-arm64-libfdt.sh"
                    RESULT_VARIABLE _fdt_fetch)
    if(NOT _fdt_fetch EQUAL 0 OR NOT EXISTS "${_fdt_archive}")
      message(FATAL_ERROR "libfdt for arm64 is missing at ${_fdt_archive}; run "
                          "Scripts/fetch-arm64-libfdt.sh as root (it downloads libfdt-dev:arm64)")
    endif()
  endif()
  add_library(fdt STATIC IMPORTED GLOBAL)
  set_target_properties(fdt PROPERTIES
    IMPORTED_LOCATION "${_fdt_archive}"
    INTERFACE_INCLUDE_DIRECTORIES "${FW_ARM64_LIBFDT_DIR}/usr/include;${CMAKE_SOURCE_DIR}/Include/Libc")
else()
  find_library(FW_HOST_LIBFDT NAMES libfdt.a fdt REQUIRED)
  find_path(FW_HOST_LIBFDT_INCLUDE libfdt.h REQUIRED)
  add_library(fdt STATIC IMPORTED GLOBAL)
  set_target_properties(fdt PROPERTIES
    IMPORTED_LOCATION "${FW_HOST_LIBFDT}"
    INTERFACE_INCLUDE_DIRECTORIES "${FW_HOST_LIBFDT_INCLUDE}")
endif()
