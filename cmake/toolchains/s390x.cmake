# Cross build for Debian's s390x (scripts/cross-test s390x).
set(ZORVEL_CROSS_ARCH s390x)
set(ZORVEL_CROSS_TRIPLE s390x-linux-gnu)
set(ZORVEL_CROSS_QEMU qemu-s390x-static)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
