# The static build for device images (ZORVEL_STATIC): one static-pie quodlet
# that needs no shared library at all, for plain and keyed runs. Images are
# rebuilt as a whole, so this build alone carries its own copies of Nettle,
# libstdc++ and glibc; the distribution build links the system's.
#
# NTS stays out: GnuTLS is opened with dlopen, which a static program can't
# do with a library of its own, and Debian ships no static p11-kit to link
# it in. An nts:// server then fails with a line that says so.

# What the static build can never use, left out so that neither its code nor
# its start-up is paid for, and the stand-ins that answer in its place. The
# other builds compile the stand-ins too, unlinked, so that they stay checked.
set(ZORVEL_STATIC_LEAVES_OUT
  # the NTS key exchange over TLS, the TLS library's table and its clock
  nts/nts_ke.cpp nts/nts_ke_records.cpp nts/nts_ke_trust.cpp nts/tls_library.cpp nts/tls_time.cpp
  # the NTS extension fields of requests and replies
  nts/nts_packet.cpp
  # the keys and cookies kept between runs, and nts:// records
  nts/nts_store.cpp engine/nts_server.cpp)
set(ZORVEL_STATIC_STAND_INS absent/nts_absent.cpp)
# The libraries it copies in, in link order (a library before those it calls).
set(ZORVEL_STATIC_ARCHIVE_NAMES nettle)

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
set(ZORVEL_STATIC_ARCHIVES)
foreach(name ${ZORVEL_STATIC_ARCHIVE_NAMES})
  find_library(archive_${name} NAMES lib${name}.a HINTS ${NETTLE_LIBRARY_DIRS} NO_CACHE)
  if(NOT archive_${name})
    message(FATAL_ERROR "ZORVEL_STATIC needs the static library lib${name}.a (in ${name}-dev)")
  endif()
  list(APPEND ZORVEL_STATIC_ARCHIVES ${archive_${name}})
endforeach()
message(STATUS "Static build: quodlet is a static-pie program without NTS. Static glibc looks "
  "names up only through the NSS libraries of the same glibc version at run time; numeric "
  "addresses always work.")

# The window and the distribution's packages need shared libraries.
set(ZORVEL_GUI OFF)

# Sections per function and data item, so that the linker keeps only what the
# program reaches of the libraries it copies in.
add_compile_options(-ffunction-sections -fdata-sections)
# Optimised for size: the kernel maps a static program's code in whole large
# folios, so every byte of code is resident memory, and a run that waits on
# the network gains nothing from faster code. Only an optimised build is
# changed (its last -O wins); a Debug build stays as it is.
add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Os>)

# Links a program as static-pie. Its position independence comes from the
# flags here: CMake's own would add -pie after them, which makes a dynamic one.
function(zorvel_link_static_pie target)
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE)
  target_compile_options(${target} PRIVATE -fPIE)
  target_link_options(${target} PRIVATE -static-pie -Wl,--gc-sections)
endfunction()
