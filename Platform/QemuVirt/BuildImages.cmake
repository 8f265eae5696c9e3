# cmake -DBUILD_DIR=<aarch64-uefi build tree> -P BuildImages.cmake
# Brings the images of an already configured aarch64-uefi tree up to date.
if(NOT EXISTS "${BUILD_DIR}/CMakeCache.txt")
  message(FATAL_ERROR "no aarch64-uefi build tree at ${BUILD_DIR}; configure it first: "
                      "cmake --preset aarch64-uefi (or set FW_AARCH64_BUILD_DIR)")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building the images in ${BUILD_DIR} failed")
endif()
