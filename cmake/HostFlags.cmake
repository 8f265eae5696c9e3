# Host flavour: everything built with AddressSanitizer and UndefinedBehaviorSanitizer unless
# FW_SANITIZE is off (the benchmark preset turns it off and builds with optimisation).
option(FW_SANITIZE "build the host flavour with ASan and UBSan" ON)
if(FW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
set(FW_HOST_CXX_FLAGS -Wall -Wextra -Werror -Wno-unused-parameter)
