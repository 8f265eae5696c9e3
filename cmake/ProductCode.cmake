# Product code (the images, their libraries and the portable platform drivers) is freestanding
# C++20 on both flavours: no exceptions, no RTTI, no global constructors, no hosted headers.
set(FW_PRODUCT_INCLUDE ${CMAKE_SOURCE_DIR}/Include ${CMAKE_SOURCE_DIR}/Library)
set(FW_PRODUCT_CXX_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-builtin
  -nostdinc++ -fno-common
  -Wall -Wextra -Werror -Wno-unused-parameter
  -Wglobal-constructors -Wexit-time-destructors)
set(FW_PRODUCT_C_FLAGS -ffreestanding -fno-builtin -Wall -Wextra -Werror -Wno-unused-parameter)

# fw_product_library(NAME SOURCES... [DEPS libs...]) declares a static library of product code.
function(fw_product_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFINES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${FW_PRODUCT_INCLUDE} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${FW_PRODUCT_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${FW_PRODUCT_C_FLAGS}>)
  if(ARG_DEFINES)
    target_compile_definitions(${name} PUBLIC ${ARG_DEFINES})
  endif()
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()
