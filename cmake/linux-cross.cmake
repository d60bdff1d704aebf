# What the Linux cross builds share; included by the toolchain files that
# name the processor, the compiler's triple and the qemu-user program.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PATCH_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PATCH_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${PATCH_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so that qemu-user needs no library folder of the other processor.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(PATCH_QEMU_PROGRAM ${PATCH_QEMU} NO_CACHE)
if(PATCH_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PATCH_QEMU_PROGRAM})
endif()
