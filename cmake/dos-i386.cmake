# Cross-builds PATCH.EXE for DOS with clang's 16-bit x86 code generation (it
# runs on a 386 or later) and GNU ld:
#
#   cmake -S . -B build-dos --toolchain cmake/dos-i386.cmake
#
# The C++ standard library's headers come from Debian's 32-bit packages
# (lib32stdc++-12-dev, libc6-dev-i386); only templates are used from them.
# The few C library calls the tool makes are its own, over INT 21h
# (src/platform/dos). The builtins library is not linked: its code is for 32-bit
# protected mode, so a helper the compiler would call must fail the link.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(PATCH_DOS ON)

set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)

# Hosted, so that main is main, but with no library calls of the compiler's
# own making: the run-time's memset must not become a call to itself.
set(dosFlags "-m16 -march=i386 -fno-builtin -fno-exceptions -fno-rtti -fno-pic")
string(APPEND dosFlags " -fno-stack-protector -fno-asynchronous-unwind-tables")
# A section per function and datum, which the link drops where unused.
string(APPEND dosFlags " -ffunction-sections -fdata-sections")
# The 32-bit headers still want <asm/errno.h>, which Debian keeps in the
# 64-bit multiarch folder; it is searched last.
string(APPEND dosFlags " -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "${dosFlags}")
set(CMAKE_ASM_FLAGS_INIT "-m16")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m16 -nostdlib -static")

# A test program could not be linked without the tool's own start-up code.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Tests run PATCH.EXE inside DOSBox.
find_program(PATCH_DOSBOX dosbox NO_CACHE)
