# Cross build for Debian's armhf (scripts/cross-test armhf).
set(ZORVEL_CROSS_ARCH armhf)
set(ZORVEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(ZORVEL_CROSS_QEMU qemu-arm-static)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
# A time_t of 64 bits, so that dates after January 2038 hold.
set(ZORVEL_TIME_BITS_64 ON)
# Debian 12's GnuTLS here keeps the C library's old 32-bit time_t.
set(ZORVEL_GNUTLS_TIME_BITS 32)
# GCC notes that GCC 7.1 changed how some arguments are passed on ARM; every
# part here is built by the same compiler, so the notes are off.
set(ZORVEL_CROSS_FLAGS "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
