# Cross-builds the tool for IBM Z Linux (s390x, big-endian) with Debian's
# g++-s390x-linux-gnu, linked statically, and runs its tests under
# qemu-user (Debian's qemu-user):
#
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake
set(PATCH_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(PATCH_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
