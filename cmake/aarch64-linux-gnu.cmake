# Cross-builds the tool for 64-bit ARM Linux with Debian's
# g++-aarch64-linux-gnu, linked statically, and runs its tests under
# qemu-user (Debian's qemu-user):
#
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
set(PATCH_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PATCH_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
