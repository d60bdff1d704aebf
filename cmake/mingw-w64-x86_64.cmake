# Cross-builds patch.exe for 64-bit Windows with Debian's MinGW-w64
# (g++-mingw-w64-x86-64):
#
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake
#
# The exe is linked statically, so it needs only the system's own DLLs; a
# dynamic one would look for libstdc++ and libgcc DLLs next to it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The POSIX thread model: GoogleTest, cross-built for the unit tests, needs
# std::mutex, which the win32 model lacks.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# 64-bit Windows keeps the stack 16-byte aligned, but GCC assumes 32 when it
# spills an AVX register there (GCC bug 54412); the search's AVX2 path would
# then fault on an aligned move. The assembler makes every such move an
# unaligned one, which costs nothing on the processors that have AVX2.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# Tests of the cross-built programs run them under 64-bit Wine. Debian keeps
# wine64 out of PATH; the `wine` wrapper would print a notice about the
# missing 32-bit half on every run.
find_program(PATCH_WINE64 wine64 PATHS /usr/lib/wine NO_CACHE)
if(PATCH_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PATCH_WINE64})
endif()
