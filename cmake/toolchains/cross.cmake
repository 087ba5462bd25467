# What every cross build shares. The file that includes this one names
# ZORVEL_CROSS_ARCH (Debian's name), ZORVEL_CROSS_TRIPLE, ZORVEL_CROSS_QEMU
# and CMAKE_SYSTEM_PROCESSOR (ZORVEL_CROSS_QEMU_OPTIONS if qemu needs any,
# ZORVEL_CROSS_FLAGS for the compiler). The target's libraries and headers are those
# scripts/cross-sysroot unpacked into .cache/cross/ARCH/root; libc and
# libstdc++ are the cross compiler's own. Test programs run under qemu-user,
# started with that root as the loader's prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZORVEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZORVEL_CROSS_TRIPLE}-g++)

get_filename_component(ZORVEL_CROSS_TOP "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(ZORVEL_CROSS_ROOT "${ZORVEL_CROSS_TOP}/.cache/cross/${ZORVEL_CROSS_ARCH}/root")
get_filename_component(ZORVEL_CROSS_ROOT "${ZORVEL_CROSS_ROOT}"
  ABSOLUTE)
if(NOT EXISTS "${ZORVEL_CROSS_ROOT}/usr/lib/${ZORVEL_CROSS_TRIPLE}/pkgconfig/nettle.pc")
  message(FATAL_ERROR "No ${ZORVEL_CROSS_ARCH} libraries in ${ZORVEL_CROSS_ROOT}: "
    "run scripts/cross-sysroot ${ZORVEL_CROSS_ARCH}")
endif()

set(ENV{PKG_CONFIG_LIBDIR}
  "${ZORVEL_CROSS_ROOT}/usr/lib/${ZORVEL_CROSS_TRIPLE}/pkgconfig:${ZORVEL_CROSS_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZORVEL_CROSS_ROOT}")
set(CMAKE_FIND_ROOT_PATH "${ZORVEL_CROSS_ROOT}" /usr/${ZORVEL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The shared libraries of the root name their own dependencies.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${ZORVEL_CROSS_ROOT}/usr/lib/${ZORVEL_CROSS_TRIPLE}")

# ctest starts each test binary through the lab's entry (a private user and
# network namespace, made natively: qemu-user's own threads make unshare fail
# inside it) and qemu; the lab starts this build's programs again through
# ZORVEL_LAUNCHER (tests/lab/launcher.h), inside the same namespace.
set(ZORVEL_LAUNCHER /usr/bin/${ZORVEL_CROSS_QEMU} ${ZORVEL_CROSS_QEMU_OPTIONS} -L ${ZORVEL_CROSS_TOP}/.cache/cross/${ZORVEL_CROSS_ARCH}/run)
list(JOIN ZORVEL_LAUNCHER " " ZORVEL_LAUNCHER_WORDS)
set(CMAKE_CROSSCOMPILING_EMULATOR env "ZORVEL_LAUNCHER=${ZORVEL_LAUNCHER_WORDS}"
  "${ZORVEL_CROSS_TOP}/scripts/cross-lab-entry" ${ZORVEL_LAUNCHER})

# 32-bit targets: glibc's 64-bit time_t. Where GnuTLS keeps the 32-bit one
# (ZORVEL_GNUTLS_TIME_BITS 32), the one file at its time boundary undoes it
# (nts/tls_time.cpp, CMakeLists.txt).
# Set, not appended to: CMake reads the toolchain file more than once.
set(zorvel_cross_flags "${ZORVEL_CROSS_FLAGS}")
if(ZORVEL_TIME_BITS_64)
  string(APPEND zorvel_cross_flags " -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
endif()
# Line tables only: enough for the lines of a backtrace, where full debug
# information took a sixth of every cross build's time.
# (A cache entry, since CMake adds its own -g after any _INIT flags.)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_C_FLAGS_INIT "${zorvel_cross_flags}")
set(CMAKE_CXX_FLAGS_INIT "${zorvel_cross_flags}")
