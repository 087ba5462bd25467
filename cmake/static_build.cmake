# The static build for device images (ZORVEL_STATIC): one static-pie quodlet
# that needs no shared library at all, for plain and keyed runs. Images are
# rebuilt as a whole, so this build alone carries its own copies of Nettle,
# libstdc++ and glibc; the distribution build links the system's.
#
# NTS stays out: GnuTLS is opened with dlopen, which a static program can't
# do with a library of its own, and Debian ships no static p11-kit to link
# it in. An nts:// server then fails with a line that says so.
if(NOT ZORVEL_STATIC)
  return()
endif()
if(ZORVEL_SANITIZE OR ZORVEL_FUZZ)
  message(FATAL_ERROR "ZORVEL_STATIC can't be combined with ZORVEL_SANITIZE or ZORVEL_FUZZ")
endif()
check_linker_flag(CXX "-static-pie" ZORVEL_LD_HAS_STATIC_PIE)
if(NOT ZORVEL_LD_HAS_STATIC_PIE)
  message(FATAL_ERROR "ZORVEL_STATIC needs a toolchain that links -static-pie (GCC 8 and glibc 2.27 or later)")
endif()
find_library(ZORVEL_NETTLE_ARCHIVE NAMES libnettle.a HINTS ${NETTLE_LIBRARY_DIRS} NO_CACHE)
if(NOT ZORVEL_NETTLE_ARCHIVE)
  message(FATAL_ERROR "ZORVEL_STATIC needs Nettle's static library (libnettle.a, in nettle-dev)")
endif()
message(STATUS "Static build: quodlet is a static-pie program without NTS. Static glibc looks "
  "names up only through the NSS libraries of the same glibc version at run time; numeric "
  "addresses always work.")

# The window and the distribution's packages need shared libraries.
set(ZORVEL_GUI OFF)

# Sections per function and data item, so that the linker keeps only what the
# program reaches of the libraries it copies in.
add_compile_options(-ffunction-sections -fdata-sections)

# Links a program as static-pie. Its position independence comes from the
# flags here: CMake's own would add -pie after them, which makes a dynamic one.
function(zorvel_link_static_pie target)
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE)
  target_compile_options(${target} PRIVATE -fPIE)
  target_link_options(${target} PRIVATE -static-pie -Wl,--gc-sections)
endfunction()
