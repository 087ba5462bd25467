# Cross build for Debian's armel (scripts/cross-test armel).
set(ZORVEL_CROSS_ARCH armel)
set(ZORVEL_CROSS_TRIPLE arm-linux-gnueabi)
set(ZORVEL_CROSS_QEMU qemu-arm-static)
# qemu as an ARM926EJ-S, an ARMv5TE core: an instruction of a later core stops the run.
set(ZORVEL_CROSS_QEMU_OPTIONS -cpu arm926)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
# ARMv5TE, the handset's class of core; a time_t of 64 bits, so that dates
# after January 2038 hold; every cast that raises a buffer's alignment is
# reported, since older cores fault or load wrong values on unaligned words.
set(ZORVEL_TIME_BITS_64 ON)
# Debian 12's GnuTLS here keeps the C library's old 32-bit time_t.
set(ZORVEL_GNUTLS_TIME_BITS 32)
# GCC notes that GCC 7.1 changed how some arguments are passed on ARM; every
# part here is built by the same compiler, so the notes are off.
set(ZORVEL_CROSS_FLAGS "-march=armv5te -Wcast-align=strict -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
