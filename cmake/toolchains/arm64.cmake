# Cross build for Debian's arm64 (scripts/cross-test arm64).
set(ZORVEL_CROSS_ARCH arm64)
set(ZORVEL_CROSS_TRIPLE aarch64-linux-gnu)
set(ZORVEL_CROSS_QEMU qemu-aarch64-static)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
